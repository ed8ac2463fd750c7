/*
 * Turns the program's arguments into a CommandLine and prints the help texts. ParseCommandLine
 * walks argv once, reads the options shared by the commands itself, and sorts the remaining words
 * into the verb, the operands or the words left to the batch's parser; a second walk collects the
 * program's own words for handing on. PrintHelp has PrintHelpText write into memory and then wraps
 * the result to 80 columns. The two halves meet in the error for an unknown option, whose
 * suggestions are read out of the help texts, so an option missing there is never suggested.
 */
#include "cli/CommandLine.h"

#include "addons/AddOnDirectory.h"
#include "batch/BatchOptions.h"
#include "addons/SearchPath.h"
#include "elements/ElementTable.h"
#include "services/OutputRouting.h"
#include "core/Pipeline.h"
#include "core/Suggest.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#ifndef ZMEDIA_INSTALLED_ADDON_DIR
// Used when the build defines no folder of its own. The path is relative, and the general help
// shows it as next to the program when the search finds no host folder to name.
#define ZMEDIA_INSTALLED_ADDON_DIR "../lib/zmedia/add-ons"
#endif
#ifndef ZMEDIA_SYSTEM_ADDON_DIR
#define ZMEDIA_SYSTEM_ADDON_DIR ""
#endif

namespace zmedia::host {

namespace {

// The words accepted as a command. A new one also needs a place in the suggestion list in
// ParseCommandLine and a branch in PrintHelpText, or it runs without being suggested or explained.
const char* const kVerbs[] = {"list", "info", "run", "picture", "batch", "devices", "ctl", "help"};

// The match is exact and minds case: "List" is no verb and ends in the error with a suggestion.
bool IsVerb(const std::string& word)
{
    for (const char* verb : kVerbs) {
        if (word == verb)
            return true;
    }
    return false;
}

// "--name=value" or "--name value".
bool TakeValue(const std::string& option, const char* name, int argc, char** argv, int* index,
               std::string* value, bool* matched, std::string* error)
{
    // Callers have three outcomes to tell apart: true with *matched set (the value is in *value),
    // true with *matched clear (another option, try the next name), and false (this option, but
    // its value is missing). The '=' belongs to the prefix so that a longer name such as --logs=x
    // is not taken for --log.
    const std::string prefix = std::string(name) + "=";
    if (option == name) {
        *matched = true;
        // The next word is taken as the value whatever it starts with, which lets '--normalize
        // -23LUFS' work. Moving *index past it keeps the caller's loop from reading it again as a
        // word of its own.
        if (*index + 1 >= argc) {
            *error = std::string(name) + " needs a value";
            return false;
        }
        *value = argv[++*index];
        return true;
    }
    // The value is what follows the first '=', so it may hold further ones. '--log=' matches with
    // an empty value; callers that need a text test for that themselves.
    if (option.compare(0, prefix.size(), prefix) == 0) {
        *matched = true;
        *value = option.substr(prefix.size());
        return true;
    }
    *matched = false;
    return true;
}

// Stands in the help of run as the default of --log, so the user sees the real path on this
// system, or is told that there is none.
std::string DefaultLogText()
{
    const std::string path = OutputRouter::DefaultLogPath();
    return path.empty() ? "none, no state directory is known" : path;
}

// The options the help texts name: the help is what the parser takes (a
// test holds them together), so it is also the list to suggest from.
std::vector<std::string> OptionsInHelp()
{
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates the buffer itself and sets text and size when it is flushed or closed.
    // They may be read only after fclose, and the buffer is ours to free.
    FILE* stream = open_memstream(&text, &size);
    if (stream == nullptr)
        return {};
    // These two texts name the options that ParseCommandLine reads. Their wrapping does no harm to
    // the search below, since lines break at blanks and an option's name holds none.
    PrintHelp("", stream);
    PrintHelp("run", stream);
    fclose(stream);
    std::vector<std::string> options;
    const std::string help(text, size);
    free(text);
    // Collects each "--name" in the text. The search goes on two characters after the last hit, so
    // it moves forward even when nothing usable follows the dashes.
    for (std::string::size_type at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        std::string::size_type end = at + 2;
        // The name ends at the first character that is no letter, digit or dash: "--quiet/-q"
        // gives --quiet and "--buffers=4" gives --buffers. The cast is needed because isalnum is
        // undefined for negative char values, which UTF-8 bytes can be.
        while (end < help.size() && (isalnum((unsigned char)help[end]) || help[end] == '-'))
            end++;
        const std::string option = help.substr(at, end - at);
        // Needs at least two characters after the dashes, the first a letter, which drops the bare
        // "--" of the options table. The search through the list keeps a name that both texts
        // mention from being suggested twice.
        if (option.size() > 3 && isalpha((unsigned char)option[2]) &&
            std::find(options.begin(), options.end(), option) == options.end())
            options.push_back(option);
    }
    return options;
}

}  // namespace

// Expects a fresh *out: words are appended to its lists, and an empty verb means that none was
// read yet. On false, *error holds one line and *out is filled as far as the parsing came, so it
// should not be used.
bool ParseCommandLine(int argc, char** argv, CommandLine* out, std::string* error)
{
    bool optionsEnded = false;
    // Which words are not the program's own options: the verb, "--", and
    // what the batch's parser or the operands take.
    std::vector<bool> notProgram(size_t(std::max(argc, 1)), false);
    // The index also moves inside the body, past values that TakeValue or the batch branch has
    // consumed. A value read by TakeValue stays unmarked in notProgram, like its option, so the
    // two travel together into programWords.
    for (int i = 1; i < argc; i++) {
        const std::string word = argv[i];
        // The batch's own options and its operands are its parser's; the
        // options it shares with run are read here, as for run.
        bool valueFollows = false;
        // Must come before the general tests, or a batch option would be reported as unknown. It
        // applies only after the verb was seen, so the batch's own options have to follow "batch".
        // After "--" IsBatchOption is no longer asked, which leaves valueFollows false and each
        // word an operand.
        if (out->verb == "batch" && (optionsEnded || IsBatchOption(word, &valueFollows))) {
            // The "--" itself was swallowed further down, so it is put back once, before the first
            // word after it; otherwise the batch's parser would take a file named "-a" for an
            // option. 'batch X -- -a -b' hands on X, --, -a, -b.
            if (optionsEnded && std::find(out->batchWords.begin(), out->batchWords.end(), "--") == out->batchWords.end())
                out->batchWords.push_back("--");
            out->batchWords.push_back(word);
            notProgram[size_t(i)] = true;
            // When the value is missing at the end of the line, the option is handed on alone, and
            // it is for the batch's parser to deal with it.
            if (valueFollows && i + 1 < argc) {
                out->batchWords.push_back(argv[++i]);
                notProgram[size_t(i)] = true;
            }
            continue;
        }
        // Only the first "--" ends the options. A second one is no longer special and becomes an
        // operand.
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            notProgram[size_t(i)] = true;
            continue;
        }
        // An option is "--" plus a name, or a dash and exactly one character. A lone "-" and
        // longer words with one dash, such as "-23LUFS", are operands; short options therefore
        // cannot be joined, and "-qv" is not read as -q and -v.
        if (!optionsEnded && word.size() > 1 && word[0] == '-' && (word[1] == '-' || word.size() == 2)) {
            // Parsing goes on after the flag, so that the verb is known whether it stands before
            // or after --help. An error later in the line still wins over the help.
            if (word == "--help" || word == "-h") {
                out->help = true;
                continue;
            }
            if (word == "--version") {
                out->version = true;
                continue;
            }
            if (word == "--realtime") {
                out->run.realtime = true;
                continue;
            }
            if (word == "--quiet" || word == "-q") {
                out->run.quiet = true;
                continue;
            }
            if (word == "--verbose" || word == "-v") {
                out->run.verbose = true;
                continue;
            }
            if (word == "--accept-truncated") {
                out->run.acceptTruncated = true;
                continue;
            }
            if (word == "--keep-partial") {
                out->run.keepPartial = true;
                continue;
            }
            if (word == "--levels") {
                out->run.levels = true;
                continue;
            }
            if (word == "--no-progress") {
                out->run.progress = false;
                continue;
            }
            if (word == "--json") {
                out->json = true;
                continue;
            }
            // From here on come the options with a value. Each TakeValue call sets matched anew,
            // so the two variables can serve the whole chain; a false return has already filled
            // *error.
            std::string value;
            bool matched = false;
            if (!TakeValue(word, "--addon-path", argc, argv, &i, &value, &matched, error))
                return false;
            if (matched) {
                // Appended in the order given, which matters because a flavor name found twice is
                // taken from the first folder searched.
                out->addOnPaths.push_back(value);
                continue;
            }
            if (!TakeValue(word, "--report", argc, argv, &i, &value, &matched, error))
                return false;
            if (matched) {
                // '--report=' gets here with an empty value. It is refused because an empty
                // reportPath means that no report was asked for, as the test in BatchCommand
                // shows.
                if (value.empty()) {
                    *error = "--report needs a file name";
                    return false;
                }
                out->run.reportPath = value;
                continue;
            }
            if (!TakeValue(word, "--log", argc, argv, &i, &value, &matched, error))
                return false;
            if (matched) {
                if (value.empty()) {
                    *error = "--log needs a file name";
                    return false;
                }
                out->run.logPath = value;
                continue;
            }
            if (!TakeValue(word, "--stall-timeout", argc, argv, &i, &value, &matched, error))
                return false;
            if (matched) {
                double seconds;
                // The order of the tests matters: seconds has no value until ParseDouble succeeds.
                // Zero is refused too, so it cannot be used to switch the timeout off.
                if (!ParseDouble(value, &seconds) || seconds <= 0.0) {
                    *error = "--stall-timeout needs a number of seconds above 0, not '" + value + "'";
                    return false;
                }
                out->run.stallSeconds = seconds;
                continue;
            }
            if (!TakeValue(word, "--addon-timeout", argc, argv, &i, &value, &matched, error))
                return false;
            if (matched) {
                double seconds;
                // The upper limit is one hour. The value goes into the registry's options and not
                // into those of the run, because examining add-ons is not tied to running a
                // pipeline.
                if (!ParseDouble(value, &seconds) || seconds <= 0.0 || seconds > 3600.0) {
                    *error = "--addon-timeout needs a number of seconds above 0 (at most 3600), not '" + value + "'";
                    return false;
                }
                out->registry.examineSeconds = seconds;
                continue;
            }
            if (!TakeValue(word, "--normalize", argc, argv, &i, &value, &matched, error))
                return false;
            if (matched) {
                // Kept as text: neither the number nor its unit (dBFS or LUFS) is checked here, so
                // a bad target passes this parser.
                out->normalize = value;
                continue;
            }
            if (!TakeValue(word, "--buffer-frames", argc, argv, &i, &value, &matched, error))
                return false;
            if (matched) {
                long long frames;
                // The shift binds tighter than the comparison, so the limit is 1 << 20 = 1048576,
                // the number that the message spells out. Change both together.
                if (!ParseInteger(value, &frames) || frames < 1 || frames > 1 << 20) {
                    *error = "--buffer-frames needs a whole number from 1 to 1048576, not '" + value + "'";
                    return false;
                }
                out->run.bufferFrames = frames;
                continue;
            }
            if (!TakeValue(word, "--speed", argc, argv, &i, &value, &matched, error))
                return false;
            if (matched) {
                double speed;
                // Tested on the parsed number, both ends included: 0.01 and 1000 pass, 0 and
                // negative factors do not.
                if (!ParseDouble(value, &speed) || speed < 0.01 || speed > 1000.0) {
                    *error = "--speed needs a factor from 0.01 to 1000, not '" + value + "'";
                    return false;
                }
                out->run.speed = speed;
                // A speed has a meaning only against a clock, so it switches real time on. It
                // makes no difference whether --realtime is also given, before or after.
                out->run.realtime = true;
                continue;
            }
            if (!TakeValue(word, "--png-dir", argc, argv, &i, &value, &matched, error))
                return false;
            if (matched) {
                if (value.empty()) {
                    *error = "--png-dir needs a directory";
                    return false;
                }
                out->run.pngDirectory = value;
                continue;
            }
            if (!TakeValue(word, "--png-every", argc, argv, &i, &value, &matched, error))
                return false;
            if (matched) {
                double seconds;
                // The limits run from 20 pictures a second (0.05 s) to one a day (86400 s).
                if (!ParseDouble(value, &seconds) || seconds < 0.05 || seconds > 86400.0) {
                    *error = "--png-every needs seconds from 0.05 to 86400, not '" + value + "'";
                    return false;
                }
                out->run.pngEvery = seconds;
                continue;
            }
            if (!TakeValue(word, "--buffers", argc, argv, &i, &value, &matched, error))
                return false;
            if (matched) {
                long long count;
                if (!ParseInteger(value, &count) || count < 1 || count > 256) {
                    *error = "--buffers needs a whole number from 1 to 256, not '" + value + "'";
                    return false;
                }
                // The cast cannot lose anything, since count was held to 1 to 256 above.
                out->run.bufferCount = int32(count);
                continue;
            }
            // Reached when no name above matched, also by an unknown short option such as "-x".
            // The value is cut off for the comparison: '--bufers=4' is looked up as --bufers,
            // while the message shows the word as typed. Without an '=' find gives npos, and
            // substr keeps the whole word. The help texts are built and searched only on this
            // path.
            const std::string name = word.substr(0, word.find('='));
            *error = "unknown option '" + word + "'" + DidYouMean(name, OptionsInHelp()) + " (see 'zmedia --help')";
            return false;
        }
        // The first word that is no option is the command, even after "--". Later words are not
        // compared with the verbs, so an operand may be called "list".
        if (out->verb.empty()) {
            if (!IsVerb(word)) {
                *error = "unknown command '" + word + "'" +
                         DidYouMean(word, {"list", "info", "run", "picture", "batch", "devices", "ctl", "help"}) +
                         " (see 'zmedia --help')";
                return false;
            }
            out->verb = word;
            notProgram[size_t(i)] = true;
            continue;
        }
        notProgram[size_t(i)] = true;
        // The batch's operands go into the same list as its options, so its parser sees them in
        // the order they were typed. Those after "--" were already taken at the top of the loop.
        if (out->verb == "batch")
            out->batchWords.push_back(word);
        else
            out->operands.push_back(word);
    }
    // Gathers what was left unmarked, in the order typed, wherever it stood. 'zmedia --log f batch
    // X a.wav' gives programWords --log, f and batchWords X, a.wav. BatchCommand passes both lists
    // to SubmitBatchToSlurm, whose tasks need the same options again, so a new kind of word in the
    // loop above must be marked correctly.
    for (int i = 1; i < argc; i++) {
        if (!notProgram[size_t(i)])
            out->programWords.push_back(argv[i]);
    }
    // Success does not mean that there is a command: the verb is still empty for a line such as
    // 'zmedia --version', and the caller has to handle that.
    return true;
}

namespace {

// The column of the first character that is not a blank. A line of blanks counts as indented over
// its whole length, and an empty one gives 0.
size_t Indent(const std::string& line)
{
    const size_t at = line.find_first_not_of(' ');
    return at == std::string::npos ? line.size() : at;
}

// Where the continuation of a line goes: under the text of a table's row
// ("  --log FILE           keep ..."), else under the line's own start.
size_t HangingIndent(const std::string& line)
{
    const size_t indent = Indent(line);
    // Plain paragraphs start at the margin, so two blanks inside one are not mistaken for the gap
    // between a table's columns.
    if (indent < 2)
        return indent;
    // The search starts after the indent, whose own blanks would match otherwise. For the row of
    // --log FILE the indent is 2, the gap starts at column 12 and the text at column 23, so its
    // continuation goes to column 23.
    const size_t gap = line.find("  ", indent);
    if (gap == std::string::npos)
        return indent;
    const size_t text = line.find_first_not_of(' ', gap);
    // A gap with nothing after it is only trailing blanks, and the line is then treated as having
    // no second column.
    return text == std::string::npos ? indent : text;
}

// `text` with every line held to `width` columns: a longer line breaks at
// its last blank that fits, and what is left goes on into the next line
// of the same paragraph (or a line of its own), so the text reads as
// written.
void PrintWithin(const std::string& text, size_t width, FILE* to)
{
    // The text is split first because a line's rest may have to go into the line after it. A last
    // line without a newline is kept, and a final newline adds no empty line.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    // The size is read anew on each turn, since the body inserts lines. An inserted or extended
    // line is looked at next and may be broken again, so one long line can push words through the
    // rest of its paragraph.
    for (size_t i = 0; i < lines.size(); i++) {
        std::string line = lines[i];
        // An example command is one line of its own: its rest goes below it,
        // indented further, never into the next example.
        const bool example = line.compare(Indent(line), 7, "zmedia ") == 0;
        // An example indented by 2 continues at column 6, which shows that the lines belong to one
        // command.
        const size_t hang = example ? Indent(line) + 4 : HangingIndent(line);
        // The search begins at index width, not width - 1: a blank at index 80 leaves exactly 80
        // characters before it, which still fit.
        size_t cut = line.size() > width ? line.rfind(' ', width) : std::string::npos;
        // Printed as it is when it fits, or when there is no blank after the hanging indent.
        // Breaking within the indent would put the same words on the next line at the same place,
        // and the loop would not end.
        if (cut == std::string::npos || cut <= hang) {
            fprintf(to, "%s\n", line.c_str());
            continue;
        }
        std::string rest = line.substr(line.find_first_not_of(' ', cut));
        line.resize(cut);
        // The break may fall into a wide gap, which would leave blanks at the end of the line.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        fprintf(to, "%s\n", line.c_str());
        // The rest may join the next line only when that line continues the same text: it starts
        // at the hanging column and is no table row with a text column of its own. An empty line
        // ends a paragraph, and a rest that ends in ':' introduces what follows, so both keep the
        // lines apart.
        const bool carries = !example && i + 1 < lines.size() && !lines[i + 1].empty() && Indent(lines[i + 1]) == hang &&
                             HangingIndent(lines[i + 1]) == hang && rest.back() != ':';
        // The next line's own indent is cut off and written anew before the rest. With a width of
        // 10, "aaaa bbbb cccc" followed by "dd" breaks at index 9: "aaaa bbbb" is printed, and the
        // next line becomes "cccc dd".
        if (carries)
            lines[i + 1] = std::string(hang, ' ') + rest + " " + lines[i + 1].substr(hang);
        else
            lines.insert(lines.begin() + ptrdiff_t(i + 1), std::string(hang, ' ') + rest);
    }
}

// Declared ahead because PrintHelp calls it before its definition. The unnamed namespaces of one
// source file are the same one, so this is the function defined below.
bool PrintHelpText(const std::string& verb, FILE* to);

}  // namespace

// An empty verb asks for the general help. False means that there is no help for the verb, and
// then nothing was written.
bool PrintHelp(const std::string& verb, FILE* to)
{
    // Written whole first, then held to a terminal's 80 columns.
    char* text = nullptr;
    size_t size = 0;
    // Without the buffer the text goes straight to its destination: the lines may be too wide, but
    // the user still gets the help.
    FILE* buffer = open_memstream(&text, &size);
    if (buffer == nullptr)
        return PrintHelpText(verb, to);
    const bool known = PrintHelpText(verb, buffer);
    // Closing comes before the reading, as text and size are final only then.
    fclose(buffer);
    PrintWithin(std::string(text, size), 80, to);
    free(text);
    return known;
}

namespace {

// Writes the text as it stands, with lines that may be wider than 80 columns, since PrintHelp
// wraps them. The texts are printf formats: a percent sign in one has to be doubled, and each %s
// needs its argument at the end of the call.
bool PrintHelpText(const std::string& verb, FILE* to)
{
    if (verb.empty()) {
        // The host's own folder as this program uses it: an installed host
        // names the one beside it, never the tree it was built in.
        std::string own = ZMEDIA_INSTALLED_ADDON_DIR "/media next to zmedia";
        // Holds, together with the path above it, if the search below finds no folder of the host.
        const char* ownWhy = "installed beside zmedia";
        // Called without --addon-path folders, which the help mentions in words only. The path is
        // copied into own, and ownWhy points to string literals, so both outlive the list that the
        // loop runs over. If several folders match, the last one is shown.
        for (const SearchFolder& folder : AddOnSearchFolders({})) {
            if (strcmp(folder.why, "build tree") == 0 || strcmp(folder.why, "installed") == 0) {
                own = folder.path;
                ownWhy = strcmp(folder.why, "build tree") == 0 ? "this zmedia runs from its build tree"
                                                               : "installed beside zmedia";
            }
        }
        // The four arguments fill the host's folder, the reason for it, the user's folder and the
        // system's, in the order of the list in the text. Options named here are also what
        // OptionsInHelp finds, so this is more than prose.
        fprintf(to,
                "Usage: zmedia [OPTIONS] COMMAND [ARGS]\n"
                "\n"
                "Loads media add-ons, builds a graph of nodes from a one-line pipeline and runs\n"
                "it.\n"
                "\n"
                "Commands:\n"
                "  list                 the elements: the host's own, the add-ons and plugins\n"
                "                       found, and bad files\n"
                "  info NAME|FILE       one element or plugin (URI, label): its parameters or\n"
                "                       ports (-v: all details)\n"
                "  run PIPELINE         run a pipeline, e.g.\n"
                "                         zmedia run 'file location=in.wav ! ZAmplifier Factor=2\n"
                "                           ! file location=out.wav'\n"
                "  batch INNER INPUT... many files through the nodes of INNER, several at once in\n"
                "                       one process, with a journal (see 'zmedia help batch')\n"
                "  picture IN OUT.png   a spectrogram of a whole file as a PNG with axes and\n"
                "                       legend, e.g.\n"
                "                         zmedia picture song.wav song.png colormap=magma\n"
                "  devices [BACKEND]    the JACK ports, ALSA devices and PipeWire nodes a device\n"
                "                       element can name\n"
                "  ctl [PID [COMMAND]]  the running graphs, or talk to one: nodes, get, set,\n"
                "                       watch, stop\n"
                "  help [COMMAND]       this text, or the help of one command\n"
                "\n"
                "Options (before or after the command):\n"
                "  --addon-path DIR     also load add-ons from DIR and below (repeatable;\n"
                "                       searched first)\n"
                "  --addon-timeout S    how long an add-on file may take to be examined\n"
                "                       (default 5)\n"
                "  --help, -h           help (of the command, when one is given)\n"
                "  --version            the version, the libraries' and each add-on's\n"
                "  --verbose, -v        run: the nodes' lines as they come; info: all details\n"
                "  run only: --realtime, --quiet/-q, --log FILE, --report FILE,\n"
                "            --accept-truncated, --keep-partial, --no-progress,\n"
                "            --stall-timeout S, --levels, --normalize TARGET,\n"
                "            --buffer-frames N, --buffers N, --speed S, --png-dir DIR,\n"
                "            --png-every S (see 'zmedia help run')\n"
                "  batch: its own options (see 'zmedia help batch')\n"
                "  ctl only: --json (see 'zmedia help ctl')\n"
                "  --                   ends the options: what follows is operands only\n"
                "An option's value may follow as the next word or after '=' (--buffers=4).\n"
                "\n"
                "Add-ons are searched in these folders, in this order, each with its\n"
                "subfolders:\n"
                "  the --addon-path folders\n"
                "  the ZMEDIA_ADDON_PATH folders (separated by ':')\n"
                "  the host's own: %s\n"
                "    (%s)\n"
                "  the user's: %s/media\n"
                "    ($XDG_DATA_HOME or ~/.local/share)\n"
                "  the system's: %s/media\n"
                "A flavor name found twice is taken from the first folder; 'zmedia list' shows\n"
                "them. Each add-on file is examined once, in a helper process with a time limit,\n"
                "and what was found is kept in $XDG_CACHE_HOME/zmedia/add-ons (~/.cache when not\n"
                "set); a file that crashes, hangs, exits or lies there is listed as bad and\n"
                "never loaded. A command loads only the add-ons it names.\n"
                "\n"
                "Exit status: 0 on success, 1 when a command fails, 2 for a bad command line,\n"
                "130 when interrupted.\n",
                own.c_str(), ownWhy, AddOnDirectory::UserAddOnDirectory().c_str(), ZMEDIA_SYSTEM_ADDON_DIR);
        return true;
    }
    if (verb == "list") {
        // The first sentence shows the wrapping at work: its line has 83 columns, so it breaks at
        // column 76, and "add-on" moves to the front of the next line, before "found,".
        fprintf(to,
                "Usage: zmedia list [--addon-path DIR]...\n"
                "\n"
                "Lists the elements a pipeline can hold, one a line: the host's own and every add-on\n"
                "found, with what its node takes and gives (raw audio, frequency spectra, any media).\n"
                "Then the LV2 and LADSPA plugins (URI or label, audio inputs and outputs, name, folder;\n"
                "those zmedia cannot run with the reason; LADSPA libraries that fail to load). Then the\n"
                "add-on directories, and for each add-on file its flavors with their info text,\n"
                "node kinds and formats, then the files that are bad with the reason. A flavor name\n"
                "offered by several files is marked with the one run takes. Files are examined in\n"
                "helper processes (only new and changed ones); a bad file does not make the command fail.\n");
        return true;
    }
    if (verb == "devices") {
        fprintf(to,
                "Usage: zmedia devices [jack|alsa|pipewire]...\n"
                "\n"
                "Lists what the device elements can be given by name, grouped by backend, each with the\n"
                "channels it records and plays and its rate ('any rate' when it takes any):\n"
                "  JACK ports     of the server $JACK_DEFAULT_SERVER, else the default one (jack ports=)\n"
                "  ALSA devices   the configuration's PCMs and each card's hw: and plughw: (alsa device=)\n"
                "  PipeWire nodes (pipewire target=)\n"
                "Naming backends lists only those; then one that cannot be reached (no JACK server runs)\n"
                "fails the command. Alone, a backend that cannot be reached is said and skipped.\n");
        return true;
    }
    if (verb == "info") {
        std::string names;
        // The names come from the element table, so a new host element appears in this help by
        // itself. The comma is put before each name but the first.
        for (const ElementDeclaration& element : HostElements())
            names += (names.empty() ? "" : ", ") + std::string(element.name);
        // The line with the names grows with the table and is far from its final width here;
        // PrintWithin breaks it and lets the rest flow into the lines after it.
        fprintf(to,
                "Usage: zmedia info [--verbose] [--addon-path DIR]... NAME|FILE\n"
                "\n"
                "Shows one add-on, named by its flavor name (any case, when only one fits) or by its\n"
                "file's path (a NAME holding a '/' is a path: ./ZOffset for a file in the current\n"
                "folder): its parameters as a pipeline sets them (range, step, default and unit, and\n"
                "for a gain what the value gives: for ZAmplifier's Factor, gain Factor^2, in dB), its\n"
                "inputs and outputs, and its file. With --verbose (-v), then under \"Details\": the\n"
                "flavor, the file's resources (file type, signature, version, icons) and the whole\n"
                "parameter web, all read from a node made and registered for the purpose.\n"
                "'zmedia info NAME' also describes each of the host's own elements (%s): its settings\n"
                "with kind, range or choices, default and unit.\n",
                names.c_str());
        return true;
    }
    if (verb == "run") {
        fprintf(to,
                "Usage: zmedia run [OPTIONS] PIPELINE\n"
                "\n"
                "PIPELINE is elements joined by '!', each a name followed by key=value settings, given\n"
                "as one argument or as several. Quote a value holding blanks or '!' inside the pipeline:\n"
                "location=\"my file.wav\".\n"
                "\n"
                "The first element is the source, the last one the sink, add-on nodes stand between:\n");
        // The host elements' part is printed by the table's own code between two pieces of this
        // text. The three calls make up one list, so they must stay in this order and write to the
        // same stream.
        PrintElementUsage(to);
        // The examples for the monitors follow from the formula in the text: 1.3 times 10.8 is
        // about 14.0 spectra a second, and 2.5 * 44100 / 8192 is about 13.5, both under 15. They
        // have to be worked out again if the spectrum's defaults or the drawing cycle change.
        fprintf(to,
                "  ZSonogram, ZSpectrogram\n"
                "      the monitors take spectra, pass them on unchanged and show them in windows of\n"
                "      their own (real windows with a display, off-screen without one or with\n"
                "      ZMEDIA_HEADLESS=1). They paint at most one picture per drawing cycle (about\n"
                "      20 a second), so a fast run paints only some spectra; the summary says how\n"
                "      many. For a complete sonogram of a file, let at most about 15 spectra reach\n"
                "      it each second of wall time: --realtime with --speed S and hop H such that\n"
                "      S * rate / H <= 15. The defaults give 10.8 a second for 44.1 kHz at --speed 1;\n"
                "      --speed 1.3 still keeps up, and so does hop=8192 fft=8192 --speed 2.5. Each\n"
                "      painted spectrum is one column; the picture wraps after the window's width\n"
                "  NAME [PARAMETER=VALUE]...\n"
                "      an add-on node by flavor name (or by its file's path), with its parameters by\n"
                "      name: continuous ones take a number, or comma-separated numbers per channel (one\n"
                "      number sets every channel); discrete ones take true/false, 1/0, or a number.\n"
                "      Values are checked against the parameter's range, and are set after the graph\n"
                "      is connected and before it starts.\n"
                "      PARAMETER@TIME=VALUE changes it at a time from the start (10s, 1.5s, 250ms):\n"
                "      ZAmplifier Factor=1 Factor@10s=0.5. Offline the change meets its exact frame\n"
                "      (the buffer holding it is split there); in real time it is made when the clock\n"
                "      reaches it, and heard from the next buffer the node handles.\n"
                "\n"
                "Options:\n"
                "  --realtime           pace the graph on the system time source (default: offline,\n"
                "                       as fast as the machine allows, every node turned by one\n"
                "                       thread; ZMEDIA_OFFLINE_SCHEDULER=threads gives each node a\n"
                "                       thread of its own)\n"
                "  --quiet, -q          no summary and no progress bar\n"
                "  --verbose, -v        show the nodes' own diagnostic lines on standard error as they\n"
                "                       come, each after the name of the node that printed it; and say\n"
                "                       where the control socket is\n"
                "  --log FILE           keep the nodes' lines in FILE (default: %s)\n"
                "  --report FILE        write the report of the run as JSON (fields: see the README);\n"
                "                       failed runs too; one that cannot be written fails the run\n"
                "                       (exit 1), whose output is kept\n"
                "  --accept-truncated   a truncated input is processed and its output kept (exit 0)\n"
                "  --keep-partial       Ctrl-C keeps what was written as a finished file (still exit 130),\n"
                "                       as does a JACK capture whose server goes away (still exit 1)\n"
                "  --levels             measure input and output: peak, true peak, RMS and DC per\n"
                "                       channel, integrated loudness and loudness range (EBU R 128)\n"
                "  --normalize TARGET   two passes: measure, then store with the gain that brings the\n"
                "                       output's peak to TARGET dBFS (-1dBFS) or its loudness to TARGET\n"
                "                       LUFS (-23LUFS), never above it; the input must be a file\n"
                "  --no-progress        no progress bar (it is only drawn when standard error is a terminal)\n"
                "  --speed S            with --realtime (implied): performance time runs S times as\n"
                "                       fast as the clock (0.01 to 1000)\n"
                "  --png-dir DIR        save every monitor window's picture as DIR/<title>.png when\n"
                "                       the window closes and at the end of the run (DIR is made;\n"
                "                       one that takes no file fails the run before it starts)\n"
                "  --png-every S        also DIR/<title>-0001.png, -0002.png, ... every S seconds\n"
                "  --stall-timeout S    fail when nothing moves for S seconds (default 10); offline, a\n"
                "                       run whose buffers are all held ends at once, naming the holder\n"
                "  --buffer-frames N    frames per buffer (default: as many as fill 256 KiB offline,\n"
                "                       1024 in real time)\n"
                "  --buffers N          buffers in flight (default 8)\n"
                "  --addon-path DIR     also load add-ons from DIR and below\n"
                "\n"
                "The nodes print diagnostic lines of their own (formats agreed, buffers not sent): they\n"
                "are kept in the log and counted in the summary, not mixed with what zmedia says.\n"
                "The summary and the progress bar go to standard error; standard output carries data\n"
                "only.\n"
                "\n"
                "At the end zmedia checks that the sink wrote every frame the source sent and that every\n"
                "buffer came back; otherwise it says what was lost and exits with status 1 (130 when\n"
                "interrupted). The summary gives the input and the output (format, length), the speed,\n"
                "the output's peak level per channel in dBFS with the samples at full scale (a sign of\n"
                "clipping), the DC a node measured, the buffer accounting, each node's last published\n"
                "latency and the count of the nodes' lines. A real-time run adds each node's timing:\n"
                "buffers, lateness at arrival (p50, p99, max), buffers later than the delay granted\n"
                "to the source at the time, over- and underruns, and the delays granted (when, how\n"
                "much). A failed run prints one error line instead, last.\n"
                "\n"
                "While it runs, 'zmedia ctl' reaches the graph from elsewhere (see 'zmedia help ctl'), and\n"
                "on a terminal the same commands can be typed: nodes, get NODE PARAM,\n"
                "set NODE PARAM=VALUE, stop.\n"
                "\n"
                "Examples:\n"
                "  zmedia run 'file location=in.wav ! ZAmplifier Factor=2 ! ZOffset Automatic=true ! file location=out.wav'\n"
                "  zmedia run --realtime 'file location=song.wav ! spectrum ! ZSonogram ! ZSpectrogram ! null' --png-dir out\n",
                DefaultLogText().c_str());
        return true;
    }
    if (verb == "picture") {
        // The last example has 88 columns. It starts with "zmedia " after its indent, so it breaks
        // at the blank before title=, column 72, and title='My song' goes to column 6 of a line of
        // its own.
        fprintf(to,
                "Usage: zmedia picture [OPTIONS] IN OUT.png [SETTING=VALUE ...]\n"
                "\n"
                "A spectrogram of the whole of IN (any file 'file' reads) as one PNG: runs\n"
                "  file location=IN ! spectrum ... ! picture location=OUT.png ...\n"
                "Each SETTING goes to the element that has it: picture's width, height, colormap,\n"
                "brightness, title and axes, or spectrum's (layout, floor, ceiling, low, high, window,\n"
                "channel, ...). The defaults: 800 x 300, the input's file name as the title, and a hop\n"
                "that gives about one spectrum a column. 'zmedia info picture' and 'zmedia info\n"
                "spectrum' list the settings; the run options of 'zmedia help run' apply.\n"
                "\n"
                "Examples:\n"
                "  zmedia picture speech.wav speech.png layout=linear\n"
                "  zmedia picture song.flac song.png colormap=magma width=1200 height=400 title='My song'\n");
        return true;
    }
    if (verb == "ctl") {
        // The syntax lines below the first also start with "zmedia " after their indent, so
        // PrintWithin treats them as examples: one that grew past 80 columns would continue at
        // column 11, apart from its explanation.
        fprintf(to,
                "Usage: zmedia ctl [--json]\n"
                "         the running graphs: process id, mode, running time, pipeline\n"
                "       zmedia ctl [--json] [PID] nodes\n"
                "         the nodes and their parameters, with values\n"
                "       zmedia ctl [--json] [PID] get NODE PARAM\n"
                "         one parameter's value\n"
                "       zmedia ctl [--json] [PID] set NODE PARAM=VALUE\n"
                "         change it now (checked as on the command line)\n"
                "       zmedia ctl [--json] [PID] watch\n"
                "         parameter broadcasts, changes, latencies and the end of the run, as\n"
                "         they happen\n"
                "       zmedia ctl [PID] stop\n"
                "         end the run early; what was made is kept (a stalled run ends as\n"
                "         Ctrl-C ends it)\n"
                "Without a PID the command goes to the one graph running; with several, name\n"
                "one.\n"
                "\n"
                "NODE is the element's name as in the pipeline, with #1, #2... when the pipeline has it\n"
                "more than once (ZAmplifier#2). Offline a change meets the next frame the source sends; in\n"
                "real time it is made at once and heard from the next buffer the node handles.\n"
                "\n"
                "Each 'zmedia run' serves a control socket, for its user alone, in $XDG_RUNTIME_DIR/zmedia\n"
                "(/tmp/zmedia-UID without XDG_RUNTIME_DIR), named PID.sock; 'zmedia run -v' prints it. It\n"
                "takes one JSON request a line, e.g. {\"cmd\":\"set\",\"node\":\"ZAmplifier\",\n"
                "\"parameter\":\"Factor\",\"value\":\"0.5\"}, and answers one JSON line; --json shows\n"
                "the replies as they come. A set not made within 10 s (or --stall-timeout) is withdrawn.\n");
        return true;
    }
    // The batch keeps its help beside its parser. Asked for through PrintHelp it is wrapped like
    // the others, while BatchCommand prints it straight to standard output, so its lines should
    // fit 80 columns as written.
    if (verb == "batch") {
        PrintBatchHelp(to);
        return true;
    }
    if (verb == "help") {
        fprintf(to, "Usage: zmedia help [COMMAND]\n\nThe program's help, or the help of COMMAND (list, info, run, batch,\n"
                    "picture, devices, ctl).\n");
        return true;
    }
    // Reached with nothing written; PrintHelp passes the false on to its caller.
    return false;
}

}  // namespace

}  // namespace zmedia::host
