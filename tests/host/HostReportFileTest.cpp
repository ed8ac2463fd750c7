// Where `--report PATH` puts the report: a regular file is replaced in one
// step, a link is written through, a FIFO or a character device gets the
// text itself, and nothing that is not a regular file is ever replaced.
// Every link, FIFO and device here is the test's own, in its own folder.
#include "ZmediaChild.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using zmedia_test::ChildResult;
using zmedia_test::ReadWholeFile;

const char kPipeline[] = "testsrc seconds=0.1 ! null";

bool IsReport(const std::string& text)
{
    return text.rfind("{", 0) == 0 && text.find("\"zmedia_report\": 1") != std::string::npos &&
           text.back() == '\n';
}

mode_t TypeOf(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

std::string LinkOf(const std::string& path)
{
    char target[4096];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, size_t(length)) : std::string();
}

// Reads `fd` on a thread of its own until Stop, so that a writer is never
// held up by a full pipe.
class Drain {
public:
    explicit Drain(int fd) : fFD(fd), fThread([this] { mRun(); }) {}
    ~Drain() { Stop(); }
    std::string Stop()
    {
        if (fThread.joinable()) {
            fStop = true;
            fThread.join();
        }
        return fText;
    }

private:
    void mRun()
    {
        while (true) {
            const bool last = fStop;
            pollfd wait = {fFD, POLLIN, 0};
            poll(&wait, 1, last ? 0 : 50);
            char chunk[4096];
            ssize_t got;
            while ((got = read(fFD, chunk, sizeof chunk)) > 0)
                fText.append(chunk, size_t(got));
            if (last)
                return;
        }
    }

    int fFD;
    std::atomic<bool> fStop{false};
    std::string fText;
    std::thread fThread;
};

class ReportFileTest : public zmedia_test::ZmediaFixture {
protected:
    ChildResult RunTo(const std::string& path) { return Run(kPipeline, {"-q", "--report", path}); }
};

// A link is written through to its target, dangling or not, and stays a link;
// the file it names keeps its mode.
TEST_F(ReportFileTest, LinksAreWrittenThrough)
{
    const std::string target = Work("kept.json");
    std::ofstream(target) << "old\n";
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string link;
        std::string target;
    };
    const Case cases[] = {
        {"to_a_file", Work("link.json"), target},
        {"dangling", Work("dangling.json"), Work("made.json")},
        {"relative_chain", Work("chain.json"), "link.json"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(symlink(c.target.c_str(), c.link.c_str()), 0) << c.name;
        ChildResult run = RunTo(c.link);
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(TypeOf(c.link), S_IFLNK) << c.name << ": the link was replaced";
        EXPECT_EQ(LinkOf(c.link), c.target) << c.name;
        EXPECT_TRUE(IsReport(ReadWholeFile(c.link))) << c.name << ": " << ReadWholeFile(c.link);
    }
    struct stat status;
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"chain.json", "dangling.json", "kept.json", "link.json",
                                                  "made.json"}))
        << "no temporary left";
}

// A FIFO that is read gets the report; one that nobody reads is refused at
// once (never waited on). Both stay FIFOs. So does a link to a descriptor's
// file as /dev/stdout is: here a pipe the test holds, handed to zmedia.
TEST_F(ReportFileTest, FifosAndPipesGetTheTextItself)
{
    const std::string read = Work("read.fifo");
    ASSERT_EQ(mkfifo(read.c_str(), 0644), 0);
    int reader = open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Drain drain(reader);
    ChildResult run = RunTo(read);
    const std::string text = drain.Stop();
    close(reader);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(IsReport(text)) << text;
    EXPECT_EQ(TypeOf(read), S_IFIFO);

    const std::string unread = Work("unread.fifo");
    ASSERT_EQ(mkfifo(unread.c_str(), 0644), 0);
    zmedia_test::ChildOptions bounded;
    bounded.deadlineSeconds = 20;
    ChildResult refused = Run(kPipeline, {"-q", "--report", unread}, bounded);
    EXPECT_FALSE(refused.timedOut);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("cannot write the report '" + unread + "': no process reads the FIFO"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(TypeOf(unread), S_IFIFO);

    // The write end is left open across exec on purpose: zmedia inherits it
    // under the same number, and the link names it as /dev/stdout names 1.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    const std::string link = Work("stdout-like");
    ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), link.c_str()), 0);
    Drain pipeDrain(ends[0]);
    ChildResult piped = RunTo(link);
    close(ends[1]);
    const std::string pipedText = pipeDrain.Stop();
    close(ends[0]);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(IsReport(pipedText)) << pipedText;
    EXPECT_EQ(TypeOf(link), S_IFLNK) << "the link was replaced";
}

// What is neither a regular file, a FIFO nor a character device is refused
// and left as it is.
TEST_F(ReportFileTest, DirectoriesAndSocketsAreRefused)
{
    const std::string directory = Work("folder");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ChildResult run = RunTo(directory);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot write the report '" + directory + "': it is a directory"), std::string::npos)
        << run.err;
    EXPECT_EQ(TypeOf(directory), S_IFDIR);
    EXPECT_TRUE(FilesIn(directory).empty());

    const std::string socketPath = Work("socket");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 1), 0);
    ChildResult toSocket = RunTo(socketPath);
    close(listener);
    EXPECT_EQ(toSocket.status, 1);
    EXPECT_NE(toSocket.err.find("cannot write the report '" + socketPath + "': it is a socket"), std::string::npos)
        << toSocket.err;
    EXPECT_EQ(TypeOf(socketPath), S_IFSOCK);
    EXPECT_EQ(WorkFiles(), (std::set<std::string>{"folder", "socket"}));
}

// Devices of the test's own (made with mknod, as /dev has them): written
// into, and a write error is the run's error, not exit 0.
TEST_F(ReportFileTest, DevicesAreWrittenIntoAndTheirErrorsReported)
{
    const std::string probe = Work("probe");
    if (mknod(probe.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device node can be made here: " << strerror(errno);
    unlink(probe.c_str());
    struct Case {
        const char* name;
        unsigned minor;  // of the memory devices: 3 null, 7 full
        bool viaLink;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"null", 3, false, 0, nullptr},
        {"null_through_a_link", 3, true, 0, nullptr},
        {"full", 7, false, 1, "No space left on device"},
        {"full_through_a_link", 7, true, 1, "No space left on device"},
    };
    for (const Case& c : cases) {
        const std::string device = Work(std::string(c.name) + ".device");
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, c.minor)), 0);
        const std::string path = c.viaLink ? Work(std::string(c.name) + ".link") : device;
        if (c.viaLink) {
            ASSERT_EQ(symlink(device.c_str(), path.c_str()), 0);
        }
        ChildResult run = RunTo(path);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        if (c.error != nullptr) {
            EXPECT_NE(run.err.find("cannot write the report '" + path + "': " + c.error), std::string::npos)
                << c.name << ": " << run.err;
        }
        EXPECT_EQ(TypeOf(device), S_IFCHR) << c.name << ": the device was replaced";
        if (c.viaLink) {
            EXPECT_EQ(LinkOf(path), device) << c.name;
        }
    }
}

}  // namespace
