// The install tree (make install with DESTDIR), the systemd unit (systemd-analyze verify) and
// the Debian package (dpkg-deb --info/--contents, unpacked into a scratch root).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/harness.h"

namespace tarvex::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the packaging scripts as child processes and checks what they leave on disk. Each test
// makes its own TempDir, calls install-tree or make-deb through shell(), asserts on the exit
// status and then reads the produced files back. The build directory is taken as the parent of the
// built binary. Tests that need systemd-analyze or dpkg-deb ask haveTool() first and skip when the
// tool is missing. Paths go into the command lines unquoted, so they must hold no spaces or shell
// metacharacters.
const std::string kSource = TARVEX_SOURCE_DIR;
const std::string kBuild = fs::path(TARVEX_BINARY).parent_path().string();

// Runs a shell command; its exit status and what it printed (stdout and stderr).
std::pair<int, std::string> shell(const std::string& command, const std::string& dir) {
  // One fixed name per directory: the next call overwrites this output, so it is read into the
  // result before returning.
  const std::string out = dir + "/shell.out";
  // The parentheses make the redirection cover a whole "a && b" chain; without them only the last
  // command's output would be captured.
  const std::string full = "(" + command + ") >" + out + " 2>&1";
  const int status = std::system(full.c_str());
  // std::system returns a wait status, not an exit code, so it is decoded first. A shell ended by
  // a signal gives -1, which no check for 0 accepts.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out)};
}

// `command -v` looks the name up without running the tool.
bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(Packaging, InstallLaysTheTreeOutAndNeverReplacesAConfiguration) {
  TempDir dir;
  const std::string root = dir.path() + "/root";
  const std::string install =
      "DESTDIR=" + root + " " + kSource + "/scripts/install-tree " + kBuild + " /opt/tarvex";
  auto [status, out] = shell(install, dir.path());
  ASSERT_EQ(status, 0) << out;
  const std::string prefix = root + "/opt/tarvex";
  for (const char* path : {"/tarvex", "/config.json", "/config.json.example", "/www", "/logs"}) {
    EXPECT_TRUE(fs::exists(prefix + path)) << path;
  }
  EXPECT_TRUE(fs::exists(root + "/lib/systemd/system/tarvex.service"));
  EXPECT_TRUE(fs::exists(root + "/etc/logrotate.d/tarvex"));
  // Existence says nothing about the mode, so the owner's execute bit is tested by itself.
  EXPECT_TRUE((fs::status(prefix + "/tarvex").permissions() & fs::perms::owner_exec) !=
              fs::perms::none);
  // An operator's configuration survives the next install.
  WriteFile(prefix + "/config.json", "{\"mine\":true}");
  std::tie(status, out) = shell(install, dir.path());
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(ReadFile(prefix + "/config.json"), "{\"mine\":true}");
  // Another prefix is named in the unit and the rotation.
  std::tie(status, out) = shell(
      "DESTDIR=" + dir.path() + "/r2 " + kSource + "/scripts/install-tree " + kBuild + " /srv/tx",
      dir.path());
  ASSERT_EQ(status, 0) << out;
  const std::string unit = ReadFile(dir.path() + "/r2/lib/systemd/system/tarvex.service");
  // The newline right after the path also proves that ExecStart carries no arguments.
  EXPECT_NE(unit.find("ExecStart=/srv/tx/tarvex\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("/opt/tarvex"), std::string::npos) << unit;
}

TEST(Packaging, TheUnitPassesSystemdAnalyzeVerify) {
  if (!haveTool("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string unit = ReadFile(kSource + "/packaging/tarvex.service");
  for (const char* line :
       {"Type=forking\n", "PIDFile=/opt/tarvex/tarvex.pid\n",
        "ExecReload=/opt/tarvex/tarvex -s reload\n", "ExecStop=/opt/tarvex/tarvex -s quit\n",
        "User=tarvex\n", "AmbientCapabilities=CAP_NET_BIND_SERVICE\n", "NoNewPrivileges=yes\n",
        "ProtectSystem=strict\n", "ReadWritePaths=/opt/tarvex\n", "PrivateTmp=yes\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  // verify checks that the executables exist: install into a scratch root (never the host's
  // own /lib and /etc), then verify a copy of the unit that names the scratch tree.
  TempDir dir;
  const std::string prefix = dir.path() + "/root/opt/tarvex";
  auto [status, out] = shell("DESTDIR=" + dir.path() + "/root " + kSource +
                                 "/scripts/install-tree " + kBuild + " /opt/tarvex",
                             dir.path());
  ASSERT_EQ(status, 0) << out;
  // The sed command below uses # as its delimiter because the paths hold slashes.
  // "ExecReload=/opt/tarvex/tarvex -s reload" becomes the same line with the scratch prefix in
  // front.
  const std::string copy = dir.path() + "/tarvex.service";
  std::tie(status, out) = shell(
      "sed 's#/opt/tarvex#" + prefix + "#g' " + kSource + "/packaging/tarvex.service > " + copy,
      dir.path());
  ASSERT_EQ(status, 0);
  std::tie(status, out) = shell("systemd-analyze verify " + copy, dir.path());
  EXPECT_EQ(status, 0) << out;
  // A zero status can still come with warnings, so the output must not name the unit either;
  // messages about the host's other units are tolerated.
  EXPECT_EQ(out.find("tarvex.service"), std::string::npos) << "no warning about the unit: " << out;
}

TEST(Packaging, DebHasItsControlScriptsAndTreeAndUnpacksIntoAScratchRoot) {
  if (!haveTool("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  TempDir dir;
  auto [status, out] =
      shell(kSource + "/scripts/make-deb " + kBuild + " " + dir.path() + "/dist", dir.path());
  ASSERT_EQ(status, 0) << out;
  std::string deb;
  // The name holds a version, so it is found by listing. An empty directory leaves deb empty and
  // the next assertion stops the test.
  for (const auto& e : fs::directory_iterator(dir.path() + "/dist")) deb = e.path().string();
  ASSERT_NE(deb.find("tarvex_"), std::string::npos) << deb;
  std::tie(status, out) = shell("dpkg-deb --info " + deb, dir.path());
  ASSERT_EQ(status, 0) << out;
  for (const char* what : {"Package: tarvex", "postinst", "prerm", "postrm", "Depends:"}) {
    EXPECT_NE(out.find(what), std::string::npos) << what << "\n" << out;
  }
  std::tie(status, out) = shell("dpkg-deb --contents " + deb, dir.path());
  ASSERT_EQ(status, 0) << out;
  // The listing writes members with a leading "./" and directories with a closing slash, hence
  // "www/".
  for (const char* path :
       {"./opt/tarvex/tarvex", "./opt/tarvex/config.json.example",
        "./lib/systemd/system/tarvex.service", "./etc/logrotate.d/tarvex", "./opt/tarvex/www/"}) {
    EXPECT_NE(out.find(path), std::string::npos) << path << "\n" << out;
  }
  // The newline tells config.json from config.json.example, which the package does hold.
  EXPECT_EQ(out.find("./opt/tarvex/config.json\n"), std::string::npos)
      << "config.json is made by postinst, never shipped over the operator's";
  // -x unpacks the tree, -e the control files, and `sh -n` parses postinst without running it, so
  // no maintainer script acts on the host.
  const std::string root = dir.path() + "/scratch";
  std::tie(status, out) = shell("dpkg-deb -x " + deb + " " + root + " && dpkg-deb -e " + deb + " " +
                                    root + "/DEBIAN && sh -n " + root + "/DEBIAN/postinst",
                                dir.path());
  ASSERT_EQ(status, 0) << out;
  const std::string postinst = ReadFile(root + "/DEBIAN/postinst");
  EXPECT_NE(postinst.find("adduser --system"), std::string::npos);
  EXPECT_NE(postinst.find("systemctl enable tarvex.service"), std::string::npos);
  // The unpacked binary runs: its launcher answers -h.
  std::tie(status, out) = shell("cp " + root + "/opt/tarvex/config.json.example " + root +
                                    "/opt/tarvex/config.json && " + root + "/opt/tarvex/tarvex -h",
                                dir.path());
  // The help text is what counts here; the exit status is not looked at.
  EXPECT_NE(out.find("reopen"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvex::test
