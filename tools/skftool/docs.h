// The whole command table (global options, the options of every command, the
// command groups) and what is made from it for people: `skftool --help`, each
// command's and verb's --help, the man page and the bash completion.
#ifndef SKFTOOL_DOCS_H
#define SKFTOOL_DOCS_H

#include <string>
#include <vector>

#include "commands.h"

namespace skftool {

using GroupFunction = const CommandGroup& (*)();

// Every command group, in the order `skftool --help` shows them.
const std::vector<GroupFunction>& CommandGroups();
// The options before the command.
const std::vector<Arg>& GlobalOptions();
// -q, -v and --help: taken by every command, anywhere before "--".
const std::vector<Arg>& CommonOptions();

// The usage lines printed with a usage error.
const char* UsageText();

void PrintToolHelp();
// `path` is how the command is called: "list", "sm2", "sm2 sign".
void PrintCommandHelp(const Command& command, const std::string& path);
void PrintManPage();
void PrintBashCompletion();

}  // namespace skftool

#endif
