// Option parser of OptionSet and the process-wide set.
#include "platform/process/options.h"

#include <optional>
#include <stdexcept>

#include "platform/process/process.h"

namespace tarvex::platform::process {

std::string& OptionSet::String(const std::string& name, std::string default_value,
                               std::string help) {
  // parseOne could never match such names: it rejects an empty body or a further leading dash, and
  // cuts the name at the first '='.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error("invalid option name: " + name);
  }
  if (Defined(name)) throw std::logic_error("option defined twice: -" + name);
  // The default is stored twice because parsing overwrites value, while Usage still has to show
  // the original.
  Option opt{std::move(help), default_value, std::make_unique<std::string>(default_value)};
  return *options_.emplace(name, std::move(opt)).first->second.value;
}

std::string* OptionSet::Find(const std::string& name) {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : it->second.value.get();
}

// Values are stored as each option is read, so a failure keeps the earlier ones: "-a 1 -b" with
// both defined sets a, then returns kError for b with Rest() empty. Values from a previous call
// are not reset to their defaults.
ParseOutcome OptionSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument, not an option
    if (arg == "--") {
      ++i;
      break;
    }
    ParseOutcome outcome = parseOne(args, i);
    if (outcome != ParseOutcome::kOk) return outcome;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::kOk;
}

ParseOutcome OptionSet::parseOne(const std::vector<std::string>& args, size_t& i) {
  const std::string& arg = args[i++];
  // Reading arg[1] relies on Parse having stopped at arguments shorter than two characters.
  std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    error_ = "bad option syntax: " + arg;
    return ParseOutcome::kError;
  }
  std::string name = body;
  std::optional<std::string> value;
  // Only the first '=' splits, so "-s=a=b" sets s to "a=b". "-s=" gives a present but empty value,
  // which keeps the next argument from being taken.
  if (auto eq = body.find('='); eq != std::string::npos) {
    name = body.substr(0, eq);
    value = body.substr(eq + 1);
  }
  auto it = options_.find(name);
  if (it == options_.end()) {
    // Checked only after the lookup fails, so a program can define its own h or help option.
    if (name == "h" || name == "help") return ParseOutcome::kHelp;
    error_ = "option provided but not defined: -" + name;
    return ParseOutcome::kError;
  }
  if (!value) {
    // A text option takes the next argument whatever it looks like, as "-s -x" sets s to "-x".
    if (i >= args.size()) {
      error_ = "option needs an argument: -" + name;
      return ParseOutcome::kError;
    }
    value = args[i++];
  }
  *it->second.value = std::move(*value);
  return ParseOutcome::kOk;
}

std::string OptionSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, opt] : options_) {
    out += "  -" + name + " <text>\n        " + opt.help;
    if (!opt.default_value.empty()) out += " (default \"" + opt.default_value + "\")";
    out += "\n";
  }
  return out;
}

OptionSet& CommandLine() {
  // The initializer runs once, on the first call, and keeps what follows the last slash:
  // "/usr/bin/tool" becomes "tool".
  static OptionSet set([] {
    const auto& args = Args();
    if (args.empty()) return std::string("tarvex");
    const std::string& prog = args.front();
    auto slash = prog.rfind('/');
    return slash == std::string::npos ? prog : prog.substr(slash + 1);
  }());
  return set;
}

}  // namespace tarvex::platform::process
