// Alerts without a display: a question on the terminal, one line of piped
// input, and the last button at end of input.

#include <Alert.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

BAlert* Question()
{
    return new BAlert("ZSonogram", "ZSonogram is a MediaKit AddOn.\nDo you want to install ZSonogram now?",
                      "Yes", "No", nullptr, B_WIDTH_AS_USUAL, B_INFO_ALERT);
}

struct AnswerCase {
    const char* line;
    int32 button;
};

TEST(Alert, AnAnswerNamesAButtonByNumberOrLabel)
{
    BAlert* alert = new BAlert("t", "x", "Yes", "No", "Cancel");
    const AnswerCase cases[] = {
        {"1", 0}, {"2", 1}, {"3", 2}, {" 2 \r", 1}, {"0", -1}, {"4", -1}, {"-1", -1},
        {"yes", 0}, {"YES", 0}, {"No", 1}, {"cancel", 2}, {"y", 0}, {"c", 2}, {"n", 1},
        {"", -1}, {"   ", -1}, {"maybe", -1}, {"yess", -1}, {"99999999999999999999", -1},
    };
    for (const AnswerCase& c : cases)
        EXPECT_EQ(alert->ButtonForAnswer(c.line), c.button) << '"' << c.line << '"';
    EXPECT_EQ(alert->ButtonForAnswer(nullptr), -1);
    delete alert;

    // A start that fits two labels names neither.
    BAlert* two = new BAlert("t", "x", "Install", "Ignore");
    EXPECT_EQ(two->ButtonForAnswer("i"), -1);
    EXPECT_EQ(two->ButtonForAnswer("ig"), 1);
    delete two;
    BAlert* none = new BAlert("t", "x", nullptr);
    EXPECT_EQ(none->CountButtons(), 1);
    EXPECT_STREQ(none->ButtonLabel(0), "OK");
    delete none;
}

// Runs Go() with standard input and standard error on the given
// descriptors, then puts them back.
int32 GoWith(int in, int err)
{
    int savedIn = dup(0), savedErr = dup(2);
    dup2(in, 0);
    dup2(err, 2);
    int32 answer = Question()->Go();
    dup2(savedIn, 0);
    dup2(savedErr, 2);
    close(savedIn);
    close(savedErr);
    return answer;
}

// What is there to read; a terminal passes output on a moment later, so
// wait a little for more before calling it all.
std::string Drain(int fd, int waitMilliseconds = 0)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, waitMilliseconds) <= 0)
            return text;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return text;
        text.append(buffer, (size_t)n);
    }
}

struct PipeCase {
    const char* input;  // null: end of input at once
    int32 answer;
    const char* left;   // what the next reader still finds
};

TEST(Alert, PipedInputIsReadForOneLineAndEndOfInputSaysTheLastButton)
{
    const PipeCase cases[] = {
        {"1\n", 0, ""},
        {"yes\n", 0, ""},
        {"2\n", 1, ""},
        {"Yes", 0, ""},  // a last line without its newline
        {"maybe\n", 1, ""},
        {"\n1\n", 1, "1\n"},  // one line only: an empty answer is no yes
        {"y\nrest of the input\n", 0, "rest of the input\n"},
        {nullptr, 1, ""},
    };
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.input ? c.input : "(end of input)");
        int input[2], err[2];
        ASSERT_EQ(pipe(input), 0);
        ASSERT_EQ(pipe(err), 0);
        if (c.input) {
            ASSERT_EQ(write(input[1], c.input, strlen(c.input)), (ssize_t)strlen(c.input));
        }
        close(input[1]);
        EXPECT_EQ(GoWith(input[0], err[1]), c.answer);
        close(err[1]);
        EXPECT_EQ(Drain(input[0]), c.left);
        std::string shown = Drain(err[0]);
        EXPECT_NE(shown.find("Do you want to install ZSonogram now?"), std::string::npos) << shown;
        EXPECT_NE(shown.find("1) Yes  2) No"), std::string::npos) << shown;
        EXPECT_NE(shown.find(std::string("Answer: ") + (c.answer == 0 ? "Yes" : "No")), std::string::npos)
            << shown;
        close(input[0]);
        close(err[0]);
    }
}

TEST(Alert, OnATerminalItAsksAgainUntilTheAnswerNamesAButton)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(isatty(slave));
    const std::string typed = "perhaps\n\nno\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), (ssize_t)typed.size());
    EXPECT_EQ(GoWith(slave, slave), 1);
    std::string shown = Drain(master, 200);
    EXPECT_NE(shown.find("ZSonogram is a MediaKit AddOn."), std::string::npos) << shown;
    EXPECT_NE(shown.find("1) Yes  2) No"), std::string::npos) << shown;
    // Asked three times: after "perhaps", after the empty line, answered.
    size_t prompts = 0;
    for (size_t at = shown.find("Answer (number or name): "); at != std::string::npos;
         at = shown.find("Answer (number or name): ", at + 1))
        prompts++;
    EXPECT_EQ(prompts, 3u) << shown;
    EXPECT_NE(shown.find("Please answer with one of: 1) Yes  2) No"), std::string::npos) << shown;
    close(master);
    close(slave);
}

TEST(Alert, ATerminalThatEndsAnswersTheLastButton)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Ctrl-D at the start of a line is the terminal's end of input.
    const char endOfInput[] = {4};
    ASSERT_EQ(write(master, endOfInput, 1), 1);
    EXPECT_EQ(GoWith(slave, slave), 1);
    EXPECT_NE(Drain(master, 200).find("(no answer: No)"), std::string::npos);
    // The terminal hung up altogether: the same.
    close(master);
    EXPECT_EQ(GoWith(slave, slave), 1);
    close(slave);
}

}  // namespace
