/*
 * Turns the words after 'batch' into a BatchOptions and prints the help text for them.
 * ParseBatchArguments walks the list once through a Words cursor: a word is an operand, a flag or
 * an option with a value, and what it does not know itself goes to TakeSlurmOption, which moves
 * the same cursor. Checks that span several options wait until the last word is read, so the
 * options may stand in any order. IsBatchOption answers from tables of names kept apart from that
 * parser, so a new option has to be added in both places.
 */
#include "batch/BatchOptions.h"

#include "core/Pipeline.h"

#include <cstdlib>

namespace zmedia::host {

namespace {

// "--name=value" or "--name value" (and "-j4" / "-j 4" for short ones).
class Words {
public:
    explicit Words(const std::vector<std::string>& words) : fWords(words) {}

    bool More() const { return fAt < fWords.size(); }
    // Call this only after More() said true: the index is not checked here.
    const std::string& Next() { return fWords[fAt++]; }
    // The index of the word Next() gives, for a parser that takes its own.
    size_t* Position() { return &fAt; }

    // Matches `word` against the option; takes its value.
    bool Value(const std::string& word, const char* name, std::string* value, bool* matched, std::string* error)
    {
        const std::string option = name;
        *matched = false;
        // In the two-word form the next word is the value whatever it looks like, so "--out
        // --resume" names a folder "--resume" and does not turn resuming on.
        if (word == option) {
            *matched = true;
            // A missing value is the one case that returns false, with *matched already true.
            if (!More()) {
                *error = option + " needs a value";
                return false;
            }
            *value = Next();
            return true;
        }
        // A two-character name takes its value directly behind it: "-j4" has the prefix "-j" and
        // gives "4", while "--jobs=4" has the prefix "--jobs=". With the "=" in the prefix,
        // "--shards=4" does not match "--shard".
        const bool shortOption = option.size() == 2;
        const std::string prefix = shortOption ? option : option + "=";
        if (word.size() > prefix.size() && word.compare(0, prefix.size(), prefix) == 0) {
            *matched = true;
            *value = word.substr(prefix.size());
            return true;
        }
        // No match is no error: the result is true as well, so a caller has to look at *matched
        // before it uses *value.
        return true;
    }

private:
    // A reference, so the list handed to the constructor has to outlive this object.
    const std::vector<std::string>& fWords;
    // The next word to read; the word in hand is at fAt - 1, which is where TakeSlurmOption looks
    // for it after getting this index through Position().
    size_t fAt = 0;
};

// Reads "K/N": "3/8" gives index 3 and count 8, and "8/8" is refused because parts count from 0.
// Both results are written only after every check, so a bad text leaves the caller's values as
// they were.
bool ParseShard(const std::string& text, int* index, int* count)
{
    const std::string::size_type slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    long long k, n;
    if (!ParseInteger(text.substr(0, slash), &k) || !ParseInteger(text.substr(slash + 1), &n))
        return false;
    // The range is checked while the numbers are still long long, so the narrowing to int below
    // cannot lose anything. The upper limit is the one TakeSlurmOption sets for --shards.
    if (n < 1 || n > 1000000 || k < 0 || k >= n)
        return false;
    *index = int(k);
    *count = int(n);
    return true;
}

// These tables only recognise words and read nothing. They include the options TakeSlurmOption
// takes, and have to be kept in step with both parsers.
const char* const kFlags[] = {"--overwrite", "--resume", "-0", "--null", "--slurm", "--wait"};
const char* const kValued[] = {"--out",    "--manifest", "--type",      "--format",        "--name",      "--jobs",
                               "--shard",  "--summary",  "--shards",    "--partition",     "--time",
                               "--cpus-per-task", "--sbatch-arg"};

}  // namespace

// Tells the batch's own words from others by name alone. The value is not checked here, so "-jx"
// counts as a batch option and is refused later by ParseBatchArguments.
bool IsBatchOption(const std::string& word, bool* valueFollows)
{
    *valueFollows = false;
    for (const char* flag : kFlags) {
        if (word == flag)
            return true;
    }
    // Handled apart from kValued because its joined form, "-j4", has no "=".
    if (word == "-j") {
        *valueFollows = true;
        return true;
    }
    if (word.size() > 2 && word.compare(0, 2, "-j") == 0 && word[2] != '-')
        return true;
    for (const char* option : kValued) {
        const std::string name = option;
        if (word == name) {
            *valueFollows = true;
            return true;
        }
        // Comparing one character more than the name takes in the "=", so "--shards=4" is not
        // taken for "--shard".
        if (word.compare(0, name.size() + 1, name + "=") == 0)
            return true;
    }
    return false;
}

// Each valued option is tried in turn until one matches, then the loop goes on to the next word.
// An option given twice keeps its last value, while manifests and operands add up. After false,
// *out may be partly filled and should not be used.
bool ParseBatchArguments(const std::vector<std::string>& list, BatchOptions* out, std::string* error)
{
    Words words(list);
    bool optionsEnded = false;
    // The first operand is the inner pipeline whatever it holds, even an empty text. After it, "-"
    // and "@FILE" are manifests and the rest are inputs: '' - @a.txt takes gives an empty inner,
    // the manifests "-" and "a.txt", and the operand "takes". This holds after "--" too.
    auto operand = [&](const std::string& word) {
        if (!out->innerGiven) {
            out->inner = word;
            out->innerGiven = true;
        } else if (word == "-") {
            out->manifests.push_back("-");
        } else if (word.size() > 1 && word[0] == '@') {
            out->manifests.push_back(word.substr(1));
        } else {
            out->operands.push_back(word);
        }
    };
    while (words.More()) {
        const std::string word = words.Next();
        // An empty word has to count as an operand, since '' is a valid inner pipeline, and a lone
        // "-" means standard input rather than an option.
        if (optionsEnded || word == "-" || word.size() < 2 || word[0] != '-') {
            operand(word);
            continue;
        }
        // Only the first "--" gets here; a second one is an operand, as optionsEnded is then set.
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on after a request for help, so a bad option later in the line still fails.
        if (word == "--help" || word == "-h") {
            out->help = true;
            continue;
        }
        if (word == "--overwrite") {
            out->overwrite = true;
            continue;
        }
        if (word == "--resume") {
            out->resume = true;
            continue;
        }
        if (word == "-0" || word == "--null") {
            out->nullSeparated = true;
            continue;
        }
        std::string value;
        bool matched = false;
        // False from take means the value is missing and *error is already set, so each caller
        // below just returns.
        const auto take = [&](const char* name) {
            return words.Value(word, name, &value, &matched, error);
        };
        if (!take("--out"))
            return false;
        if (matched) {
            if (value.empty()) {
                *error = "--out needs a folder";
                return false;
            }
            out->outDirectory = value;
            continue;
        }
        if (!take("--manifest"))
            return false;
        if (matched) {
            if (value.empty()) {
                *error = "--manifest needs a file ('-' for standard input)";
                return false;
            }
            out->manifests.push_back(value);
            continue;
        }
        if (!take("--type"))
            return false;
        if (matched) {
            out->type = value;
            continue;
        }
        if (!take("--format"))
            return false;
        if (matched) {
            out->format = value;
            continue;
        }
        if (!take("--name"))
            return false;
        if (matched) {
            if (value.empty()) {
                *error = "--name needs a template, e.g. '{dir}{stem}-clean.{ext}'";
                return false;
            }
            out->nameTemplate = value;
            continue;
        }
        if (!take("--jobs"))
            return false;
        // "-j" is tried only when "--jobs" did not match, because each try resets matched and
        // would lose the first result.
        if (!matched && !take("-j"))
            return false;
        if (matched) {
            // Zero is refused here so that jobs == 0 keeps meaning that no number was given, which
            // SubmitBatchToSlurm relies on as well.
            long long jobs;
            if (!ParseInteger(value, &jobs) || jobs < 1 || jobs > 1024) {
                *error = "-j needs a number of workers from 1 to 1024, not '" + value + "'";
                return false;
            }
            out->jobs = int(jobs);
            continue;
        }
        if (!take("--shard"))
            return false;
        if (matched) {
            if (!ParseShard(value, &out->shardIndex, &out->shardCount)) {
                *error = "--shard needs K/N with N from 1 and K from 0 to N-1, not '" + value + "'";
                return false;
            }
            continue;
        }
        if (!take("--summary"))
            return false;
        if (matched) {
            if (value.empty()) {
                *error = "--summary needs the batch's --out folder";
                return false;
            }
            out->summaryDirectory = value;
            continue;
        }
        // Given the whole list and the cursor, not just the word, as it may step over a value and
        // notes the indices of the words it took.
        if (!TakeSlurmOption(list, words.Position(), &out->slurm, &matched, error))
            return false;
        if (matched)
            continue;
        *error = "unknown option '" + word + "' of 'batch' (see 'zmedia help batch')";
        return false;
    }
    // Comes before the checks below, so that help can be asked for without inputs or --out.
    if (out->help)
        return true;
    // Operands need no test of their own here: none can exist unless an inner pipeline was given
    // first. --slurm beside --summary passes this point and is refused by SubmitBatchToSlurm.
    if (!out->summaryDirectory.empty()) {
        if (out->innerGiven || !out->outDirectory.empty() || !out->manifests.empty()) {
            *error = "--summary DIR takes nothing else: it reads the journals below DIR";
            return false;
        }
        return true;
    }
    if (!out->innerGiven) {
        *error = "'batch' needs the inner pipeline and inputs (see 'zmedia help batch')";
        return false;
    }
    if (out->operands.empty() && out->manifests.empty()) {
        *error = "'batch' needs inputs: files, folders, globs or a manifest (@FILE, --manifest FILE, '-')";
        return false;
    }
    if (out->outDirectory.empty()) {
        *error = "'batch' needs --out DIR, the folder the outputs go below";
        return false;
    }
    return true;
}

// The text is itself fprintf's format, so a percent sign added to it has to be written twice. It
// is printed in two parts so that the Slurm options come right after the others.
void PrintBatchHelp(FILE* to)
{
    fprintf(to,
            "Usage: zmedia batch [OPTIONS] INNER INPUT... --out DIR\n"
            "       zmedia batch --summary DIR\n"
            "\n"
            "Runs every input file through one pipeline, 'file location=IN ! INNER ! file location=OUT',\n"
            "in one process with -j workers; the add-ons are loaded once. INNER is the nodes between\n"
            "source and sink ('ZAmplifier Factor=0.7 ! ZOffset Automatic=true'; '' copies or converts).\n"
            "It may end in a sink element without location= that takes the file sink's place:\n"
            "'spectrum ! frames' writes OUT.f32, 'spectrum ! picture' OUT.png, '... ! null' nothing.\n"
            "\n"
            "INPUT is a file, a folder (its files and subfolders' files; names starting with '.' and\n"
            "symbolic links to folders are passed over), a glob ('takes/*.wav', expanded when no file\n"
            "has that name), @FILE or --manifest FILE (one path a line; '-' is standard input). A\n"
            "file named twice runs once; nothing below DIR is taken as input.\n"
            "\n"
            "Each output goes below DIR at the input's relative path: below a folder given, the path\n"
            "from it; a relative path given without '..', the path as given; else the file's name.\n"
            "\n"
            "Options:\n"
            "  --out DIR            the folder the outputs go below (made when missing)\n"
            "  --type TYPE          the outputs' container (the file sink's type=; the extension too);\n"
            "                       default: the input's extension chooses, as for 'run'\n"
            "  --format FORMAT      the stored samples (s8, u8, s16, s24, s32, float, double);\n"
            "                       default: the input's, where the container holds it\n"
            "  --name TEMPLATE      the output's path below DIR, of {dir} (the relative folder, with\n"
            "                       its '/'), {stem} (the name without extension), {name} (with it),\n"
            "                       {ext} (the output's extension); default '{dir}{stem}.{ext}'\n"
            "  --overwrite          replace outputs that exist (default: such a file fails)\n"
            "  --resume             pass over what the journals show done (with its output still\n"
            "                       there) and outputs newer than their input\n"
            "  -j N, --jobs N       N files at once (default: the cores this process may run on)\n"
            "  --shard K/N          run only part K of N (K from 0 to N-1, as Slurm numbers the tasks\n"
            "                       of an array 0-(N-1) in $SLURM_ARRAY_TASK_ID): the inputs in byte\n"
            "                       order of their paths, every N-th from the K-th; the same on every\n"
            "                       machine\n"
            "  --summary DIR        merge the journals of every shard below DIR into one summary\n"
            "                       (exit 0 when every file is done, 1 otherwise)\n"
            "  -0, --null           manifests hold paths each ended by a NUL byte (find -print0)\n"
            "  --quiet, -q          no progress line and no summary (failures are still told)\n"
            "  --no-progress        no progress line (it is only drawn on a terminal)\n"
            "  --help, -h           this text\n"
            "  --stall-timeout S, --accept-truncated, --levels, --buffer-frames N, --buffers N,\n"
            "  --log FILE, --addon-path DIR, --addon-timeout S\n"
            "                       as for 'run', for every file (--log keeps the lines of the\n"
            "                       file that ended last)\n");
    PrintSlurmHelp(to);
    fprintf(to,
            "\n"
            "An output is written whole or not at all. A file that fails is told on one line with\n"
            "its reason and the others go on. The journal DIR/.zmedia-batch/journal-K-of-N.jsonl\n"
            "(0-of-1 without --shard) gets one JSON line a file as it ends: input, output, status\n"
            "(ok, skipped, failed, interrupted), reason, audio_seconds, seconds, peak (the output's,\n"
            "per channel, of full scale), dc (what ZOffset measured, per channel). Ctrl-C starts no\n"
            "new file, drops the running ones whole and exits 130; --resume goes on from there.\n"
            "\n"
            "Exit status: 0 when every file is done, 1 when some failed (the last line says how many\n"
            "and where their list is), 2 for a bad command line, 130 when interrupted.\n"
            "\n"
            "Examples:\n"
            "  zmedia batch 'ZAmplifier Factor=0.7 ! ZOffset Automatic=true' takes/ --out clean\n"
            "  zmedia batch '' --manifest list.txt --out flac --type flac --format s24\n"
            "  zmedia batch 'spectrum ! frames' takes/ --out spectra --shard $SLURM_ARRAY_TASK_ID/8\n"
            "  zmedia batch --summary clean\n"
            "  zmedia batch --slurm --shards 16 --time 30 --wait 'ZOffset Automatic=true' takes/ --out /shared/clean\n");
}

}  // namespace zmedia::host
