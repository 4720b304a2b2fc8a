// Command-line option parser: named text options written -name value, -name=value, --name value
// or --name=value; parsing stops at the first non-option argument or after "--".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvex::platform::process {

enum class ParseOutcome {
  kOk,     // every option was read; Rest() holds what follows them
  kHelp,   // -h or -help was asked for and no option of that name is defined
  kError,  // undefined option, missing value or bad syntax; see error()
};

// A set of text options. Define them during start-up, then Parse once.
// Not safe for concurrent use.
class OptionSet final {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Defines -name with its default value and help text; the returned reference stays valid for
  // the set's life and holds the parsed value. A name defined twice is a programming error
  // (std::logic_error).
  std::string& String(const std::string& name, std::string default_value, std::string help);

  // Parses the arguments after the program name.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // What went wrong in the last kError parse, one line without a line break.
  const std::string& error() const { return error_; }
  // The arguments left after the options.
  const std::vector<std::string>& Rest() const { return rest_; }
  // "Usage of <program>:" and one entry per option with its help text, in name order.
  std::string Usage() const;

  bool Defined(const std::string& name) const { return options_.count(name) != 0; }
  // The value of a defined option; null when the name is not defined.
  std::string* Find(const std::string& name);

 private:
  struct Option {
    std::string help;
    std::string default_value;
    std::unique_ptr<std::string> value;  // stable address for String's reference
  };
  // Reads the option at args[i]; advances i past what it used.
  ParseOutcome parseOne(const std::vector<std::string>& args, size_t& i);

  std::string program_;
  std::map<std::string, Option> options_;
  std::vector<std::string> rest_;
  std::string error_;
};

// The process-wide option set (program name taken from Args()[0] on first use).
OptionSet& CommandLine();

}  // namespace tarvex::platform::process
