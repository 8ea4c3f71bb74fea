// The pieces both command lines (the program's and the membership service's) parse with: a
// table's option and positional rules, what one command's arguments parsed into, and the
// usage and help text built from the rules. Each program keeps its own table of commands.
#pragma once

#include <boost/program_options.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo {

struct OptionRule {
  std::string name;  // long name, without the dashes
  bool takes_value = true;
  std::string help;
  bool required = false;
};

OptionRule value_option(std::string name, std::string help = "");
OptionRule required_option(std::string name, std::string help = "");
OptionRule flag_option(std::string name, std::string help = "");

struct PositionalRule {
  std::string name;
  bool repeated = false;  // one or more
  std::string help = "";
};

// A usage error found while building a command from its arguments.
struct Rejected {
  std::string reason;
};

// What one command's arguments parsed into.
class Arguments {
 public:
  Arguments(boost::program_options::variables_map values, std::vector<std::string> positionals)
      : values_(std::move(values)), positionals_(std::move(positionals)) {}

  std::optional<std::string> value(const std::string& name) const;
  std::string value_or(const std::string& name, std::string fallback) const {
    return value(name).value_or(std::move(fallback));
  }
  bool flag(const std::string& name) const { return values_[name].as<bool>(); }
  bool given(const std::string& name) const {
    return values_.count(name) && !values_[name].defaulted();
  }
  const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  boost::program_options::variables_map values_;
  std::vector<std::string> positionals_;
};

// Splits the arguments into option values and positionals ("-h"/"--help" included);
// boost::program_options::error when they break the rules.
Arguments tokenise(const std::vector<OptionRule>& options, const std::vector<std::string>& args);
// The required options and positionals that were not given, as usage names them.
std::vector<std::string> missing_arguments(const std::vector<OptionRule>& options,
                                           const std::vector<PositionalRule>& positionals,
                                           const Arguments& arguments);
// The positionals beyond what the rules take.
std::vector<std::string> surplus_positionals(const std::vector<PositionalRule>& positionals,
                                             const std::vector<std::string>& given);

// A whole number of any size; one too large for the type reads as the largest, still refused
// by any bound. Text that is not digits is Rejected, naming --option_name.
std::int64_t whole_number_argument(const std::string& option_name, const std::string& text);
// A port, 0 to 65535.
std::uint16_t whole_port(const std::string& option_name, const std::string& text);

std::string joined(const std::vector<std::string>& items, const std::string& separator);
// "--name" and, for an option with a value, its upper-case placeholder.
std::string option_form(const OptionRule& option);
// The options and positionals of a usage line, each with a leading space.
std::string usage_arguments(const std::vector<OptionRule>& options,
                            const std::vector<PositionalRule>& positionals);

using HelpRows = std::vector<std::pair<std::string, std::string>>;
inline const std::pair<std::string, std::string> HELP_ROW{"-h, --help",
                                                          "show this help message and exit"};
// A titled section of aligned rows; a row without text on the right is its left side alone.
std::string help_section(const std::string& title, const HelpRows& rows);

}  // namespace zelvo
