// The embedding tool: splits its text into sentences and prints each with its
// embedding as one line of JSON.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/modelstore/store.h"

namespace ostrel::embed {

// The model settings of the tool; `hubUrl` is the model hub's base URL.
modelstore::Settings modelSettings(std::string hubUrl);

// `s` without leading and trailing characters of the Unicode White_Space property.
std::string_view trimWhiteSpace(std::string_view s);

// The whole program for the arguments after the program's name; returns the exit status.
int run(const std::vector<std::string>& args, const modelstore::Settings& settings, std::FILE* out,
        std::FILE* err);

}  // namespace ostrel::embed
