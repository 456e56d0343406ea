/*
 * Turns the arguments after the program's name into a CommandLine, and builds the help text from
 * the same option table. ParseCommandLine first looks for help or version anywhere before "--",
 * then reads the command word, then lets ArgumentReader walk the rest. ArgumentReader looks each
 * option up in kOptions, keeping only rows whose command bits include the current command, and
 * calls that row's apply function. Apply also copies every perLink option, in its long spelling,
 * into perLinkArgs. CheckOperands then checks the operand count for the command, and HelpText
 * lists options by matching the same command bits exactly.
 */
#include "cli/options.h"

#include <charconv>
#include <string_view>

namespace qm {
namespace {

// Which commands take an option.
enum : unsigned {
  // One bit per command, so an option's `commands` field can name several commands; kEverywhere
  // names all three.
  kResolve = 1u << 0,
  kGet = 1u << 1,
  kUnpack = 1u << 2,
  kEverywhere = kResolve | kGet | kUnpack,
};

// Maps a command to its bit. The 0 for a value outside the enum matches no row of kOptions, so
// every option is then unknown.
unsigned Bit(Command command) {
  switch (command) {
    case Command::kResolve:
      return kResolve;
    case Command::kGet:
      return kGet;
    case Command::kUnpack:
      return kUnpack;
  }
  return 0;
}

// Accepts only a whole decimal text within [low, high]. from_chars refuses a leading "+" or space,
// "3x" fails the end check, and "-1" with low 0 or "17" above high fails the range test. `into` is
// written only on success, so a refused value leaves the earlier setting in place.
bool ReadCount(const std::string& text, int low, int high, int& into) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  into = value;
  return true;
}

// One row drives both parsing (lookup by short or long name, then apply) and the help line built
// by OptionLines.
struct Option {
  char shortName;                 // '\0': none
  std::string_view name;          // the long name, without "--"
  std::string_view argument;      // shown in the help ("DIR"); empty: a switch
  std::string_view argumentNoun;  // "a folder", for "-C needs a folder"
  unsigned commands;
  // Each link's own run gets it too when links run side by side.
  bool perLink;
  std::string_view help;
  // Takes the value (empty for a switch); false with `why` when it is refused.
  bool (*apply)(CommandLine& line, const std::string& value, const std::string& spelled, std::string& why);
};

// Help and version are looked for before anything else, wherever they stand.
constexpr Option kOptions[] = {
    {'C', "directory", "DIR", "a folder", kGet, true,
     "save into DIR instead of the current folder; DIR is made when missing",
     [](CommandLine& line, const std::string& value, const std::string& spelled, std::string& why) {
       // "--directory=" or "-C ''" gives an empty value, refused here so the folder is never set
       // to an empty text.
       if (value.empty()) {
         why = spelled + " needs a folder";
         return false;
       }
       line.folder = value;
       return true;
     }},
    {'i', "input-file", "FILE", "a file", kGet, false,
     "take share links from FILE as well, one a line (blank lines and lines starting with # are skipped); - "
     "reads standard input",
     [](CommandLine& line, const std::string& value, const std::string& spelled, std::string& why) {
       if (value.empty()) {
         why = spelled + " needs a file";
         return false;
       }
       line.inputFiles.push_back(value);
       return true;
     }},
    {'j', "jobs", "N", "a number", kGet, false,
     "handle up to N links at a time, each in a run of its own (1 to 16; default 1: one after another)",
     [](CommandLine& line, const std::string& value, const std::string& spelled, std::string& why) {
       // On failure line.jobs keeps its previous value, since ReadCount writes only on success.
       if (!ReadCount(value, 1, kMostJobs, line.jobs)) {
         why = spelled + " takes a number from 1 to " + std::to_string(kMostJobs);
         return false;
       }
       return true;
     }},
    {'x', "connections", "N", "a number", kGet, true,
     "fetch a large file over at most N connections at once (1 to 16; default 4; 1: one connection)",
     [](CommandLine& line, const std::string& value, const std::string& spelled, std::string& why) {
       if (!ReadCount(value, 1, kMostConnections, line.download.connections)) {
         why = spelled + " takes a number from 1 to " + std::to_string(kMostConnections);
         return false;
       }
       return true;
     }},
    {'\0', "retries", "N", "a number", kGet, true,
     "after a failure, try again up to N times in a row while the tries bring nothing new (0 to 100; "
     "default 4; 0: never)",
     [](CommandLine& line, const std::string& value, const std::string& spelled, std::string& why) {
       if (!ReadCount(value, 0, kMostRetries, line.download.retries)) {
         why = spelled + " takes a number from 0 to " + std::to_string(kMostRetries);
         return false;
       }
       return true;
     }},
    {'\0', "no-resume", "", "", kGet, true,
     "start over instead of going on from the part an earlier download left beside the file",
     [](CommandLine& line, const std::string&, const std::string&, std::string&) {
       line.download.resume = false;
       return true;
     }},
    {'q', "quiet", "", "", kGet, true,
     "write only errors on standard error: no progress, no completion messages",
     [](CommandLine& line, const std::string&, const std::string&, std::string&) {
       line.quiet = true;
       return true;
     }},
    {'h', "help", "", "", kEverywhere, false, "print this help and end",
     [](CommandLine& line, const std::string&, const std::string&, std::string&) {
       // Reached only when -h sits inside a cluster such as "-qh", because ReadHelpOrVersion
       // catches a lone "-h" or "--help" first.
       line.help = true;
       return true;
     }},
    {'\0', "version", "", "", kEverywhere, false, "print the version and end",
     [](CommandLine& line, const std::string&, const std::string&, std::string&) {
       line.version = true;
       return true;
     }},
};

// The first row whose short letter matches and whose command bits include `command`; rows with no
// short name hold '\0'.
const Option* FindShort(char c, unsigned command) {
  for (const Option& option : kOptions) {
    if (option.shortName == c && (option.commands & command) != 0) return &option;
  }
  return nullptr;
}

// Exact names only, with no abbreviations: "--dir" is unknown, and an option of another command is
// unknown too.
const Option* FindLong(std::string_view name, unsigned command) {
  for (const Option& option : kOptions) {
    if (option.name == name && (option.commands & command) != 0) return &option;
  }
  return nullptr;
}

// A text from the command line about to be shown: no control characters.
std::string Shown(std::string_view text) {
  // Bytes below 0x20 and 0x7F become "?". Bytes from 0x80 up pass unchanged, so UTF-8 text keeps
  // its characters.
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(byte >= 0x20 && byte != 0x7F ? c : '?');
  }
  return out;
}

// The row's value is taken first; only an accepted option is recorded for the runs of their own.
// It is recorded in its long spelling whatever form was typed: "-x3" becomes "--connections" then
// "3", so each such run parses the same setting.
bool Apply(const Option& option, CommandLine& line, const std::string& value, const std::string& spelled,
           std::string& why) {
  if (!option.apply(line, value, spelled, why)) return false;
  if (option.perLink) {
    line.perLinkArgs.push_back("--" + std::string(option.name));
    if (!option.argument.empty()) line.perLinkArgs.push_back(value);
  }
  return true;
}

// Words of `text` wrapped into lines of at most `width` characters, the
// lines after the first indented by `indent`.
std::string Wrap(std::string_view text, std::size_t indent, std::size_t width) {
  // column starts at `indent` because the caller has already padded the first line to that column.
  // A run of spaces yields empty words, which are skipped. A word longer than the width stays
  // whole on a line of its own. Example: with indent 25 and width 79, a 10-letter word at column
  // 70 would reach 81, so it starts a new line at column 25.
  std::string out;
  std::size_t column = indent;
  bool first = true;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    if (word.empty()) continue;
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

std::string OptionLines(unsigned commands) {
  constexpr std::size_t kColumn = 25;
  constexpr std::size_t kWidth = 79;
  std::string out;
  for (const Option& option : kOptions) {
    // Exact equality, so kGet lists only get's own options and kEverywhere lists only help and
    // version.
    if (option.commands != commands) continue;
    std::string head = option.shortName != '\0' ? std::string("  -") + option.shortName + ", " : "      ";
    head += "--" + std::string(option.name);
    if (!option.argument.empty()) head += " " + std::string(option.argument);
    // Pads the head to column 25 when it ends at least two spaces short of it. "  -i, --input-file
    // FILE" is 23 characters, so it gets 2 spaces. A head of 24 or more characters puts the help
    // on the next line, indented 25.
    head += head.size() + 2 <= kColumn ? std::string(kColumn - head.size(), ' ')
                                       : "\n" + std::string(kColumn, ' ');
    out += head + Wrap(option.help, kColumn, kWidth) + "\n";
  }
  return out;
}

// "--help", "-h" or "--version" before any "--" wins over everything else,
// a bad command line too.
bool ReadHelpOrVersion(const std::vector<std::string>& args, CommandLine& line) {
  // Compares whole arguments, so "-qh" and "--help=x" are not caught here. Whichever of help or
  // version comes first wins, and the command word is scanned like any other argument.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      return true;
    }
    if (arg == "--version") {
      line.version = true;
      return true;
    }
  }
  return false;
}

// The first argument.
std::optional<Command> ReadCommand(const std::vector<std::string>& args, std::string& why) {
  // The command must come first: "-q get" is reported as an unknown command '-q'. commandName
  // keeps the spelling typed ("unzip" or "unpack") for later messages.
  if (args.empty()) {
    why = "no command given";
    return std::nullopt;
  }
  const std::string& name = args[0];
  if (name == "resolve") return Command::kResolve;
  if (name == "get") return Command::kGet;
  if (name == "unpack" || name == "unzip") return Command::kUnpack;
  why = "unknown command '" + Shown(name) + "'";
  return std::nullopt;
}

// The options and operands after the command, in any order; after "--"
// operands only.
class ArgumentReader {
 public:
  ArgumentReader(const std::vector<std::string>& args, CommandLine& line, std::string& why)
      : args_(args), line_(line), why_(why), command_(Bit(line.command)) {}

  // False, with the reason, at the first argument that is refused.
  bool ReadAll() {
    // Starts past the command word. next_ is a member so that TakeValue can consume the following
    // argument, which this loop then skips. A lone "-" is an operand, since it is shorter than 2.
    bool optionsEnded = false;
    for (next_ = 1; next_ < args_.size(); ++next_) {
      const std::string& arg = args_[next_];
      if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
        line_.operands.push_back(arg);
      } else if (arg == "--") {
        optionsEnded = true;
      } else if (!(arg[1] == '-' ? ReadLong(arg) : ReadShortCluster(arg))) {
        return false;
      }
    }
    return true;
  }

 private:
  // --name, --name VALUE or --name=VALUE
  bool ReadLong(const std::string& arg) {
    // The name ends at the first "="; the value is everything after it and may itself hold "=". A
    // switch given a value, such as "--quiet=1", is refused.
    const std::size_t equals = arg.find('=');
    const std::string spelled = arg.substr(0, equals);
    const Option* option = FindLong(std::string_view(spelled).substr(2), command_);
    if (option == nullptr) {
      why_ = "unknown option '" + Shown(spelled) + "'";
      return false;
    }
    if (option->argument.empty()) {
      if (equals != std::string::npos) {
        why_ = spelled + " takes no value";
        return false;
      }
      return Apply(*option, line_, {}, spelled, why_);
    }
    const std::optional<std::string> value = TakeValue(
        *option, spelled, equals == std::string::npos ? std::nullopt : std::optional(arg.substr(equals + 1)));
    return value && Apply(*option, line_, *value, spelled, why_);
  }

  // -x, several switches together (-qx), or -xVALUE and -x VALUE
  bool ReadShortCluster(const std::string& arg) {
    // "-qj3" sets quiet, then gives j the value "3". "-jq" gives j the value "q", which ReadCount
    // refuses. An unknown first letter shows the whole argument; a later one shows only "-" and
    // that letter.
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const std::string spelled = std::string("-") + arg[at];
      const Option* option = FindShort(arg[at], command_);
      if (option == nullptr) {
        why_ = "unknown option '" + (at == 1 ? Shown(arg) : Shown(spelled)) + "'";
        return false;
      }
      if (option->argument.empty()) {
        if (!Apply(*option, line_, {}, spelled, why_)) return false;
        continue;
      }
      // An option with a value ends the cluster: the rest of it is the value.
      const std::optional<std::string> value =
          TakeValue(*option, spelled, at + 1 < arg.size() ? std::optional(arg.substr(at + 1)) : std::nullopt);
      return value && Apply(*option, line_, *value, spelled, why_);
    }
    return true;
  }

  // The value of an option that takes one: joined to it ("--jobs=3", "-j3")
  // or the next argument.
  std::optional<std::string> TakeValue(const Option& option, const std::string& spelled,
                                       std::optional<std::string> joined) {
    // The next argument is taken whatever it looks like: with "-C --", "--" becomes the folder
    // rather than the end of the options.
    if (joined) return joined;
    if (next_ + 1 < args_.size()) return args_[++next_];
    why_ = spelled + " needs " + std::string(option.argumentNoun);
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  CommandLine& line_;
  std::string& why_;
  const unsigned command_;
  std::size_t next_ = 1;
};

// The operands each command needs.
bool CheckOperands(const CommandLine& line, std::string& why) {
  // Relies on `why` being empty on entry, which holds here because every earlier failure returns
  // first. get passes with no operands when an input file is given; the links from files are
  // counted after those files are read.
  switch (line.command) {
    case Command::kResolve:
      if (line.operands.size() != 1) why = "resolve takes one SHARE_URL";
      break;
    case Command::kUnpack:
      if (line.operands.size() != 2) why = line.commandName + " takes ARCHIVE and DEST";
      break;
    case Command::kGet:
      if (line.operands.empty() && line.inputFiles.empty()) why = "get takes a SHARE_URL or -i FILE";
      break;
  }
  return why.empty();
}

}  // namespace

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& why) {
  CommandLine line;
  // A help or version line returns with its command left at its default and no operands, so
  // callers must check help and version before they use the command.
  if (ReadHelpOrVersion(args, line)) return line;
  const std::optional<Command> command = ReadCommand(args, why);
  if (!command) return std::nullopt;
  line.command = *command;
  line.commandName = args[0];
  if (!ArgumentReader(args, line, why).ReadAll() || !CheckOperands(line, why)) return std::nullopt;
  return line;
}

// The option sections come from kOptions through OptionLines; all the other text is fixed.
std::string HelpText() {
  return "usage: quillmere-cli resolve SHARE_URL\n"
         "       quillmere-cli get [OPTION]... SHARE_URL...\n"
         "       quillmere-cli get [OPTION]... -i FILE\n"
         "       quillmere-cli unpack ARCHIVE DEST\n"
         "       quillmere-cli --help | --version\n"
         "\n"
         "Turns a cloud-drive share link into its file, as the Quillmere window does.\n"
         "\n"
         "Commands:\n"
         "  resolve  print the direct download address of the shared file\n"
         "  get      download each shared file into the current folder (or DIR) and\n"
         "           unpack a ZIP, RAR or 7z archive into a folder named after it;\n"
         "           prints each saved file, and its folder, on standard output\n"
         "  unpack   unpack the ZIP, RAR or 7z archive ARCHIVE into the folder DEST\n"
         "           (made when missing)\n"
         "  unzip    another name for unpack, kept for scripts written before it\n"
         "\n"
         "Options of get:\n" +
         OptionLines(kGet) +
         "\n"
         "Other options:\n" +
         OptionLines(kEverywhere) +
         "\n"
         "Messages and progress go to standard error, in UTF-8; on a terminal the\n"
         "progress line draws a bar. Paths are UTF-8. With several links, each\n"
         "link's lines follow a line \"[K/N] SHARE_URL\", and a summary line ends\n"
         "the run.\n"
         "\n"
         "Exit status:\n"
         "  0  done (with several links: every link)\n"
         "  1  the link did not resolve, or the file was not downloaded or saved\n"
         "  2  bad command line\n"
         "  3  the archive was not unpacked whole: no archive, damaged, an entry\n"
         "     refused or not written, a part missing (the unpacking result 0)\n"
         "  4  no archive or no folder to unpack into (the unpacking result -1)\n"
         "  130  interrupted (Ctrl-C): an earlier file of the same name stays as it\n"
         "       was; the bytes saved so far stay beside it for the next get\n"
         "With several links that did not all end well: the highest status among them.\n";
}

}  // namespace qm
