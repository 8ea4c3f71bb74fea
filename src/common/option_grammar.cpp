/*
 * Turns one table of option rules into both a Boost.Program_options parse and the text that
 * describes it, so the two agree on names. tokenise runs first and yields the Arguments that
 * missing_arguments and value lookups read; surplus_positionals takes the plain list of
 * positionals. The number readers then check single values, throwing Rejected with a message that
 * names the option. The usage and help builders work from the rules and rows alone and need no
 * parse.
 */
#include "common/option_grammar.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace zelvo {

namespace po = boost::program_options;

OptionRule value_option(std::string name, std::string help) {
  return {std::move(name), true, std::move(help), false};
}
OptionRule required_option(std::string name, std::string help) {
  return {std::move(name), true, std::move(help), true};
}
OptionRule flag_option(std::string name, std::string help) {
  return {std::move(name), false, std::move(help), false};
}

// The stored value must be text: asking for a flag's name throws, because a switch holds a bool.
std::optional<std::string> Arguments::value(const std::string& name) const {
  if (!values_.count(name)) return std::nullopt;
  return values_[name].as<std::string>();
}

// Whether an option is required is not passed to Boost, so a lone --help still parses;
// missing_arguments checks it afterwards.
Arguments tokenise(const std::vector<OptionRule>& options, const std::vector<std::string>& args) {
  po::options_description description;
  description.add_options()("help,h", "");
  for (const OptionRule& option : options) {
    if (option.takes_value)
      description.add_options()(option.name.c_str(), po::value<std::string>());
    else
      description.add_options()(option.name.c_str(), po::bool_switch());
  }
  po::parsed_options parsed = po::command_line_parser(args).options(description).run();
  std::vector<std::string> positionals;
  // Positionals carry no key and store() skips them, so they are collected here.
  for (const po::option& token : parsed.options)
    if (token.string_key.empty()) positionals.push_back(token.value.front());
  po::variables_map values;
  po::store(parsed, values);
  return Arguments(std::move(values), std::move(positionals));
}

std::vector<std::string> missing_arguments(const std::vector<OptionRule>& options,
                                           const std::vector<PositionalRule>& positionals,
                                           const Arguments& arguments) {
  std::vector<std::string> missing;
  for (const OptionRule& option : options)
    if (option.required && !arguments.given(option.name)) missing.push_back("--" + option.name);
  // Positionals fill the rules in order: with two rules and one argument, only the second name is
  // reported. A repeated rule is met by one argument.
  for (std::size_t i = arguments.positionals().size(); i < positionals.size(); ++i)
    missing.push_back(positionals[i].name);
  return missing;
}

std::vector<std::string> surplus_positionals(const std::vector<PositionalRule>& positionals,
                                             const std::vector<std::string>& given) {
  const bool unbounded = !positionals.empty() && positionals.back().repeated;
  if (unbounded || given.size() <= positionals.size()) return {};
  return {given.begin() + static_cast<std::ptrdiff_t>(positionals.size()), given.end()};
}

std::int64_t whole_number_argument(const std::string& option_name, const std::string& text) {
  // from_chars alone would accept a minus sign and would stop quietly at the x in "12x".
  const bool digits_only = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!digits_only)
    throw Rejected{"argument --" + option_name + ": invalid whole number: '" + text + "'"};
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // After the digit check, overflow is the only error left.
  if (error != std::errc()) return std::numeric_limits<std::int64_t>::max();
  return value;
}

std::uint16_t whole_port(const std::string& option_name, const std::string& text) {
  const std::int64_t value = whole_number_argument(option_name, text);
  // The value cannot be negative here, so the upper bound alone makes the cast lossless.
  if (value > 65535)
    throw Rejected{"argument --" + option_name + ": " + text + " is not between 0 and 65535"};
  return static_cast<std::uint16_t>(value);
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

namespace {

std::string metavar(const std::string& option_name) {
  std::string upper = option_name;
  // toupper is undefined for negative char values, hence the unsigned cast; "data-dir" becomes
  // "DATA_DIR".
  for (char& c : upper)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace

std::string option_form(const OptionRule& option) {
  return "--" + option.name + (option.takes_value ? " " + metavar(option.name) : "");
}

std::string usage_arguments(const std::vector<OptionRule>& options,
                            const std::vector<PositionalRule>& positionals) {
  std::string text;
  for (const OptionRule& option : options)
    text += option.required ? " " + option_form(option) : " [" + option_form(option) + "]";
  for (const PositionalRule& positional : positionals)
    text += " " + positional.name + (positional.repeated ? " [" + positional.name + " ...]" : "");
  return text;
}

std::string help_section(const std::string& title, const HelpRows& rows) {
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string text = "\n" + title + ":\n";
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    // Pads to the widest left side plus two: with widths 3 and 6, the shorter row gets five
    // spaces.
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    text += line + "\n";
  }
  return text;
}

}  // namespace zelvo
