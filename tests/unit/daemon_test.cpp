// Pid file naming, reading and writing, the restart delay, and the role variables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "daemon/handover.h"
#include "daemon/pid_file.h"
#include "daemon/restart_backoff.h"
#include "daemon/vigrel.h"
#include "platform/process/exec_path.h"

namespace tarvex::daemon {
namespace {

// One table row: the path given to PidFilePath and the whole path expected back from it.
struct NameCase {
  const char* executable;
  const char* pid_file;
};

// gtest finds this overload through the argument's namespace and uses it to show the parameter;
// without it a failing row would be reported as the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.executable; }

class PidFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PidFileName, DropsTheExtensionOfTheLastElementOnly) {
  EXPECT_EQ(PidFilePath(GetParam().executable), GetParam().pid_file);
}

// The cut falls at the last dot after the last slash, and ".pid" goes in its place. So
// "server.old.bin" loses ".bin" and keeps ".old", ".server" loses its whole text and becomes
// ".pid", and "server." gives up just its bare dot.
INSTANTIATE_TEST_SUITE_P(
    Table, PidFileName,
    ::testing::Values(NameCase{"/usr/local/bin/server", "/usr/local/bin/server.pid"},
                      NameCase{"/opt/srv/server.bin", "/opt/srv/server.pid"},
                      // a "." in a directory is not an extension
                      NameCase{"/opt/app.d/server", "/opt/app.d/server.pid"},
                      NameCase{"/opt/srv/server.old.bin", "/opt/srv/server.old.pid"},
                      NameCase{"/opt/srv/.server", "/opt/srv/.pid"},
                      NameCase{"/opt/srv/server.", "/opt/srv/server.pid"},
                      NameCase{"server.bin", "server.pid"}));

// An expected pid of 0 means the text is refused. Since "0" is itself refused, the value cannot be
// confused with a real process.
struct PidCase {
  const char* why;
  const char* content;
  pid_t pid;
};

void PrintTo(const PidCase& c, std::ostream* os) { *os << c.why; }

class PidParse : public ::testing::TestWithParam<PidCase> {};

TEST_P(PidParse, AcceptsExactlyADecimalPid) {
  EXPECT_EQ(ParsePid(GetParam().content), GetParam().pid) << GetParam().why;
}

// Nothing is trimmed or skipped: one stray byte before or after the digits turns the whole text
// into 0. The twenty nines exceed even an unsigned 64-bit integer, so a conversion that wrapped or
// clamped would produce some wrong pid instead of 0.
INSTANTIATE_TEST_SUITE_P(
    Table, PidParse,
    ::testing::Values(PidCase{"plain digits", "4242", 4242}, PidCase{"leading zeros", "007", 7},
                      PidCase{"empty", "", 0}, PidCase{"a trailing line break", "4242\n", 0},
                      PidCase{"a leading space", " 4242", 0}, PidCase{"a sign", "+4242", 0},
                      // kill(-1, sig) would signal every process we may signal
                      PidCase{"negative", "-1", 0}, PidCase{"zero", "0", 0},
                      PidCase{"beyond the range", "99999999999999999999", 0},
                      PidCase{"hex", "0x10", 0}, PidCase{"trailing text", "12ab", 0}));

class PidFileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel from sharing a directory. The tests
    // that count entries depend on nothing else writing here.
    dir_ = std::filesystem::temp_directory_path() /
           ("daemon_test." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "server.pid").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the raw bytes, so a line break added by the writer would show up in the comparison. A
  // file that cannot be opened reads as an empty string.
  std::string read() {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(PidFileIo, WritesDigitsOnlyWithMode0644AndReadsThemBack) {
  ::umask(077);  // the file's bits must not depend on the caller's umask
  // The result is an error that converts to true, so false means the write succeeded. Under umask
  // 077 a file merely created with 0644 would end up as 0600.
  ASSERT_FALSE(WritePidFile(path_, 4242));
  ::umask(022);
  EXPECT_EQ(read(), "4242");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadPidFile(path_), 4242);
}

TEST_F(PidFileIo, ReplacesLongerContentAndLeavesNoTemporaryFile) {
  { std::ofstream(path_) << "1234567890 and more"; }
  // Overwriting in place without truncating would leave "1734567890 and more", which begins with
  // digits of another process.
  ASSERT_FALSE(WritePidFile(path_, 17));
  EXPECT_EQ(read(), "17");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(PidFileIo, MissingOrBadFileReadsAsZero) {
  EXPECT_EQ(ReadPidFile(path_), 0);
  std::ofstream(path_) << "4242\n";
  EXPECT_EQ(ReadPidFile(path_), 0);
  // On Linux a directory can be opened for reading and fails at the read itself, so this reaches a
  // different failure from the missing file above.
  EXPECT_EQ(ReadPidFile(dir_.string()), 0) << "a directory is not a pid file";
}

TEST_F(PidFileIo, AFailedWriteReportsTheErrorAndLeavesNothingBehind) {
  // A non-empty directory in the pid file's place cannot be renamed over, even by root.
  std::filesystem::create_directories(std::filesystem::path(path_) / "keep");
  EXPECT_TRUE(WritePidFile(path_, 12));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(path_) / "keep"));
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1) << "the temporary file is removed";
  // With no parent directory there is nowhere to put the file, and that too has to come back as an
  // error.
  EXPECT_TRUE(WritePidFile((dir_ / "missing" / "server.pid").string(), 12));
}

TEST(Vigrel, PidFileLiesBesideTheExecutable) {
  auto v = NewVigrel(nullptr, nullptr);
  auto exe = platform::process::ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(v->PidFile(), PidFilePath(*exe));
  EXPECT_EQ(v->State(), "");
  EXPECT_EQ(v->Running.Pid(), 0);
  // The pid is 0 at this point, and kill(0, sig) signals the caller's whole process group. If the
  // 0 were passed on, SIGTERM would hit this test process itself.
  EXPECT_FALSE(v->Running.Signal(SIGTERM)) << "no worker yet: nothing to signal, no error";
}

TEST(Roles, TheRoleVariableDecidesLauncherSupervisorOrWorker) {
  struct Row {
    const char* value;  // null: unset
    bool master;
    bool daemon;
  };
  // Unset and empty both select the launcher. The comparison is exact, so "G_DAEMON" is not the
  // supervisor; a non-empty value other than "g_daemon" makes both answers false, which is the
  // worker.
  const Row rows[] = {{nullptr, true, false},     {"", true, false},
                      {"g_daemon", false, true},  {"g_dtask", false, false},
                      {"G_DAEMON", false, false}, {"by hand", false, false}};
  for (const Row& r : rows) {
    // setenv must not be given a null value, so the null row removes the variable instead.
    if (r.value) {
      ::setenv("_vigrel", r.value, 1);
    } else {
      ::unsetenv("_vigrel");
    }
    EXPECT_EQ(IsMaster(), r.master) << (r.value ? r.value : "(unset)");
    EXPECT_EQ(IsDaemon(), r.daemon) << (r.value ? r.value : "(unset)");
  }
  ::unsetenv("_vigrel");
}

TEST(RestartBackoff, DoublesFromTheFirstDelayUpToTheCapAndResetsAfterALongLife) {
  using std::chrono::milliseconds;
  RestartBackoff b;
  struct Step {
    milliseconds lived;
    milliseconds delay;
  };
  // One object carries its state through the rows, so their order matters. The delay doubles from
  // 100 to 3200, and the next doubling, 6400, is cut to 5000. A life of 999 still counts as short
  // while 1000 counts as long: it gives 0, and the next short life starts again at 100.
  const Step steps[] = {
      {milliseconds(0), milliseconds(100)},   {milliseconds(999), milliseconds(200)},
      {milliseconds(10), milliseconds(400)},  {milliseconds(10), milliseconds(800)},
      {milliseconds(10), milliseconds(1600)}, {milliseconds(10), milliseconds(3200)},
      {milliseconds(10), milliseconds(5000)}, {milliseconds(10), milliseconds(5000)},
      {milliseconds(1000), milliseconds(0)},  // lived long enough: at once, and reset
      {milliseconds(10), milliseconds(100)},  {milliseconds(60000), milliseconds(0)},
      {milliseconds(60000), milliseconds(0)},
  };
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(b.Next(s.lived), s.delay) << "step " << i;
    ++i;
  }
}

// What the supervisor hands a worker is taken once and leaves the environment, and its pipes
// are closed on exec: nothing the worker starts inherits them, and the worker still answers on
// them.
TEST(HandedDown, IsKeptByTheWorkerAndLeavesItsEnvironment) {
  // The test keeps the read ends, at index 0, and passes the numbers of the write ends, at index
  // 1, through the environment.
  int ready[2], ask[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(ask), 0);
  const std::string names[] = {kListenVar, kReadyVar, kAskVar, kTicketSecretVar, kRestartsVar};
  ::setenv(kListenVar, "8080:7", 1);
  ::setenv(kReadyVar, std::to_string(ready[1]).c_str(), 1);
  ::setenv(kAskVar, std::to_string(ask[1]).c_str(), 1);
  ::setenv(kTicketSecretVar, "00", 1);
  ::setenv(kRestartsVar, "3", 1);
  TakeHandedDown();
  for (const auto& name : names) EXPECT_EQ(std::getenv(name.c_str()), nullptr) << name;
  // "8080:7" is port, then descriptor. The variable is already gone here, so the answer must come
  // from what TakeHandedDown kept.
  EXPECT_EQ(InheritedListeners(), (std::map<uint16_t, int>{{8080, 7}}));
  EXPECT_EQ(RestartsFromEnv(), 3u);
  for (int fd : {ready[1], ask[1]}) EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ReportReady(true);
  EXPECT_TRUE(AskForSuccessor());
  char got[2] = {};
  // Two bytes are asked for and one is expected, which proves that a single byte was written. The
  // reads come after both reports because reading an empty pipe with its write end open would
  // block.
  ASSERT_EQ(read(ready[0], got, 2), 1);
  EXPECT_EQ(got[0], '1');
  ASSERT_EQ(read(ask[0], got, 1), 1);
  EXPECT_EQ(got[0], 'r');
  for (int fd : {ready[0], ask[0], ask[1]}) close(fd);
}

}  // namespace
}  // namespace tarvex::daemon
