/*
 * Checks the shell list of each system and the choice of a shell from such a list, without
 * touching the real environment. envOf and found stand in for the two lookups, so a case is only
 * data: a system, its variables and the one program on its path. The target tests build their
 * lists with localShells, so they also cover how the two functions fit together.
 */
#include "pkg/terminalapp/local.hpp"

#include <gtest/gtest.h>

#include <map>

#include "pkg/terminalapp/address.hpp"

namespace terminalapp {
namespace {

// The map is captured by value, so the lookup outlives the argument it was made from.
EnvLookup envOf(std::map<std::string, std::string> m) {
  return [m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}
PathLookup found(std::string name) {
  return [name](std::string_view p) { return p == name; };
}

TEST(LocalShells, PerSystem) {
  struct Case {
    std::string system;
    std::map<std::string, std::string> env;
    std::string onPath;
    std::vector<shellChoice> want;
  };
  // iOS and Android give the same answer whatever SHELL says, and an empty SHELL counts as unset.
  std::vector<Case> cases = {
      {"ios", {{"SHELL", "/bin/zsh"}}, "", {}},
      {"android", {{"SHELL", "/bin/zsh"}}, "", {{"Android shell", {"/bin/sh", "-l"}}}},
      {"windows", {}, "", {{"Command Prompt", {"cmd.exe"}}, {"PowerShell", {"powershell.exe", "-NoLogo"}}}},
      {"windows",
       {{"COMSPEC", "C:\\Windows\\system32\\cmd.exe"}},
       "pwsh.exe",
       {{"Command Prompt", {"C:\\Windows\\system32\\cmd.exe"}}, {"PowerShell", {"pwsh.exe", "-NoLogo"}}}},
      {"darwin", {{"SHELL", "/bin/zsh"}}, "", {{"zsh", {"/bin/zsh", "-l"}}}},
      {"linux", {{"SHELL", "/usr/bin/fish"}}, "", {{"fish", {"/usr/bin/fish", "-l"}}}},
      {"linux", {{"SHELL", ""}}, "", {{"sh", {"/bin/sh", "-l"}}}},
      {"freebsd", {}, "", {{"sh", {"/bin/sh", "-l"}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localShells(c.system, envOf(c.env), found(c.onPath)), c.want) << c.system;
  }
}

TEST(LocalTarget, ChoosesByLabelOrProgram) {
  auto zsh = localShells("darwin", envOf({{"SHELL", "/bin/zsh"}}), found(""));
  // The empty name takes the first shell; the other two show that case is ignored.
  for (std::string name : {"zsh", "ZSH", ""}) {
    auto t = localTargetFrom(zsh, name);
    ASSERT_TRUE(t) << name;
    ASSERT_TRUE(t->Local);
    EXPECT_EQ(t->Local->Argv, (std::vector<std::string>{"/bin/zsh", "-l"}));
    EXPECT_EQ(t->Term, "XTERM-256COLOR");
    EXPECT_EQ(t->Emulation, "xterm");
    EXPECT_EQ(t->Port, 0);
    EXPECT_EQ(t->url(), "local:zsh");
  }
  auto bash = localTargetFrom(zsh, "bash");
  ASSERT_FALSE(bash);
  EXPECT_EQ(bash.error().Text(), "there is no command prompt bash here: choose zsh");

  auto win = localShells("windows", envOf({}), found(""));
  EXPECT_EQ(localTargetFrom(win, "cmd")->Local->Label, "Command Prompt");
  EXPECT_EQ(localTargetFrom(win, "powershell")->Local->Label, "PowerShell");
  // Here the program is powershell.exe, so "pwsh" matches neither label nor program.
  EXPECT_FALSE(localTargetFrom(win, "pwsh"));
  EXPECT_EQ(localTargetFrom(win, "nosuch").error().Text(),
            "there is no command prompt nosuch here: choose Command Prompt or PowerShell");
  auto winPwsh = localShells("windows", envOf({}), found("pwsh.exe"));
  // With pwsh.exe on the path the label stays "PowerShell", and "pwsh" matches through the program
  // name without its ".exe".
  EXPECT_EQ(localTargetFrom(winPwsh, "pwsh")->Local->Label, "PowerShell");

  auto none = localTargetFrom(localShells("ios", envOf({}), found("")), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "there is no command prompt on this system");
}

}  // namespace
}  // namespace terminalapp
