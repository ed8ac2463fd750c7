// Alerts: a dialog box on a display, else a question on the terminal, else
// one line of standard input.

#include "Alert.h"

#include "Display.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Repeats write until the whole text is out, since a pipe or terminal may take only part of it. An
// interrupted call is tried again; any other error drops the rest without telling the caller.
void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += (size_t)n;
    }
}

// One line, byte by byte, so that nothing after it is taken from a pipe
// that others read on. false at end of input (or an error) before any byte.
bool ReadLine(int fd, std::string* line)
{
    line->clear();
    bool any = false;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // Input that ends without a newline still counts as a line: "yes" and then end of input
        // returns true with "yes".
        if (n <= 0)
            return any;
        any = true;
        if (c == '\n')
            return true;
        // Bytes past 4096 are read but dropped, so the tail of an overlong line is not taken for
        // the next answer.
        if (line->size() < 4096)
            line->push_back(c);
    }
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

}  // namespace

BAlert::BAlert(const char* title, const char* text, const char* button0, const char* button1,
               const char* button2, button_width width, alert_type type)
    : fTitle(title ? title : ""), fText(text ? text : ""), fButtonCount(0), fType(type)
{
    const char* labels[3] = {button0, button1, button2};
    for (const char* label : labels) {
        // The first null or empty label ends the list: "Yes", "", "No" makes one button.
        if (label == nullptr || *label == '\0')
            break;
        fButtons[fButtonCount++] = label;
    }
    // There is at least one button from here on, so the ask methods can fall back on fButtonCount
    // - 1.
    if (fButtonCount == 0)
        fButtons[fButtonCount++] = "OK";
}

BAlert::~BAlert() {}

const char* BAlert::ButtonLabel(int32 index) const
{
    if (index < 0 || index >= fButtonCount)
        return nullptr;
    return fButtons[index].c_str();
}

// Maps a typed line to a button index, or -1. With "Save", "Don't save" and "Cancel", "2" gives 1,
// " C " gives 2 and "x" gives -1.
int32 BAlert::ButtonForAnswer(const char* line) const
{
    if (line == nullptr)
        return -1;
    std::string answer = line;
    size_t first = answer.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return -1;
    size_t last = answer.find_last_not_of(" \t\r\n");
    answer = Lower(answer.substr(first, last - first + 1));

    // At most three digits keep std::stoi in range. Such a number is not tried as a name: "7" with
    // two buttons is -1 whatever the labels say.
    bool digits = answer.size() <= 3;
    for (char c : answer)
        digits = digits && isdigit((unsigned char)c);
    if (digits) {
        int number = std::stoi(answer);
        return number >= 1 && number <= fButtonCount ? number - 1 : -1;
    }
    int32 prefixMatch = -1;
    int32 prefixCount = 0;
    for (int32 i = 0; i < fButtonCount; i++) {
        std::string label = Lower(fButtons[i]);
        // A full match wins at once: with "Save" and "Save as", "save" picks the first, while
        // "sav" fits both and gives -1.
        if (label == answer)
            return i;
        if (label.compare(0, answer.size(), answer) == 0) {
            prefixMatch = i;
            prefixCount++;
        }
    }
    return prefixCount == 1 ? prefixMatch : -1;
}

// Asks until an answer fits. Only end of input gets out without one, and then the last button is
// taken.
int32 BAlert::mAskTerminal(int inFD, int outFD) const
{
    std::string question;
    if (!fTitle.empty())
        question += fTitle + "\n";
    question += fText + "\n";
    std::string choices;
    for (int32 i = 0; i < fButtonCount; i++)
        choices += (i ? "  " : "") + std::to_string(i + 1) + ") " + fButtons[i];
    WriteAll(outFD, question + choices + "\n");
    for (;;) {
        WriteAll(outFD, "Answer (number or name): ");
        std::string line;
        if (!ReadLine(inFD, &line)) {
            WriteAll(outFD, "\n(no answer: " + fButtons[fButtonCount - 1] + ")\n");
            return fButtonCount - 1;
        }
        int32 index = ButtonForAnswer(line.c_str());
        if (index >= 0)
            return index;
        WriteAll(outFD, "Please answer with one of: " + choices + "\n");
    }
}

// One try, unlike mAskTerminal: an answer that fits no button gets the last one, just as end of
// input does.
int32 BAlert::mAskLine(int inFD, int outFD) const
{
    std::string text;
    if (!fTitle.empty())
        text += fTitle + "\n";
    text += fText + "\n";
    for (int32 i = 0; i < fButtonCount; i++)
        text += (i ? "  " : "") + std::to_string(i + 1) + ") " + fButtons[i];
    WriteAll(outFD, text + "\n");
    std::string line;
    int32 index = ReadLine(inFD, &line) ? ButtonForAnswer(line.c_str()) : -1;
    if (index < 0)
        index = fButtonCount - 1;
    WriteAll(outFD, "Answer: " + fButtons[index] + "\n");
    return index;
}

// The alert must come from new: it is gone when this returns, and with it the labels ButtonLabel
// gave out.
int32 BAlert::Go()
{
    int32 index = -1;
    if (zplatform::Display* display = zplatform::Display::Get()) {
        std::vector<std::string> buttons(fButtons, fButtons + fButtonCount);
        index = display->Ask(fTitle, fText, buttons);
    }
    // Still -1 without a display, or when the dialog box could not be shown.
    if (index < 0)
        index = isatty(STDIN_FILENO) ? mAskTerminal(STDIN_FILENO, STDERR_FILENO)
                                     : mAskLine(STDIN_FILENO, STDERR_FILENO);
    delete this;
    return index;
}
