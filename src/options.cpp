#include "options.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/quote.h"

namespace {

struct OptionSpec {
  std::string_view name;
  std::string_view description;
  // Exactly one of the two is set: a text option or a boolean one.
  std::string Options::*textValue = nullptr;
  bool Options::*booleanValue = nullptr;
};

// In the order of registration; the usage text lists them by name.
const std::array<OptionSpec, 3> optionSpecs{{
    {"src", "源文件夹路径 (默认为当前目录)", &Options::src, nullptr},
    {"out", "输出文件夹路径 (默认为 ./out)", &Options::out, nullptr},
    {"help", "显示帮助菜单", nullptr, &Options::help},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& option : optionSpecs) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// "Usage of <program>:", then for each option "  -name" (" string" after a
// text option), and its description on the next line after four spaces and
// a tab. No defaults are shown: all of them are empty or false.
std::string usageText(std::string_view programName) {
  std::array<const OptionSpec*, optionSpecs.size()> byName;
  std::ranges::transform(optionSpecs, byName.begin(), [](const OptionSpec& option) { return &option; });
  std::ranges::sort(byName, {}, &OptionSpec::name);

  std::string text = "Usage of ";
  text += programName;
  text += ":\n";
  for (const OptionSpec* option : byName) {
    text += "  -";
    text += option->name;
    if (option->textValue != nullptr) text += " string";
    text += "\n    \t";
    text += option->description;
    text += '\n';
  }
  return text;
}

}  // namespace

std::string helpText() {
  std::string text = "Usage: mondra -src [source_directory] -out [output_directory]\nOptions:\n";
  for (const OptionSpec& option : optionSpecs) {
    // "  -name", padded to ten columns, then the description.
    text += "  -";
    text += option.name;
    text.append(option.name.size() < 7 ? 7 - option.name.size() : 1, ' ');
    text += option.description;
    text += '\n';
  }
  return text;
}

namespace {

std::optional<bool> parseBoolean(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const argv[]) {
  auto argumentAt = [&](int i) -> std::string_view {
    return argv != nullptr && argv[i] != nullptr ? argv[i] : "";
  };
  const std::string_view programName = argc > 0 ? argumentAt(0) : "";

  auto usageError = [&](std::string errorLine) {
    ParsedCommandLine failed;
    failed.outcome = ParsedCommandLine::Outcome::exitUsageError;
    failed.standardError = std::move(errorLine);
    failed.standardError += '\n';
    failed.standardError += usageText(programName);
    return failed;
  };

  ParsedCommandLine parsed;
  for (int next = 1; next < argc;) {
    const std::string_view argument = argumentAt(next);
    // A lone "-" and anything not beginning with "-" end the options
    // unconsumed; "--" ends them too.
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      if (argument.size() == 2) break;
      dashes = 2;
    }
    std::string_view name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError("bad flag syntax: " + std::string(argument));
    }
    ++next;

    std::optional<std::string_view> value;
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        ParsedCommandLine helpAsked;
        helpAsked.outcome = ParsedCommandLine::Outcome::exitSuccess;
        helpAsked.standardError = usageText(programName);
        return helpAsked;
      }
      return usageError("flag provided but not defined: -" + std::string(name));
    }

    if (option->booleanValue != nullptr) {
      // A boolean never takes the next argument; only "-name=value" sets it false.
      bool flag = true;
      if (value) {
        const std::optional<bool> parsedValue = parseBoolean(*value);
        if (!parsedValue) {
          return usageError("invalid boolean value " + quoteForMessage(*value) + " for -" +
                            std::string(name) + ": parse error");
        }
        flag = *parsedValue;
      }
      parsed.options.*(option->booleanValue) = flag;
    } else {
      if (!value) {
        if (next >= argc) return usageError("flag needs an argument: -" + std::string(name));
        value = argumentAt(next++);
      }
      parsed.options.*(option->textValue) = std::string(*value);
    }
  }
  return parsed;
}
