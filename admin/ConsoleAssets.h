// The web console's files, built into the program from admin/console/ (no file is read at
// run time and nothing comes from elsewhere).
#pragma once

#include <string_view>

struct ConsoleAsset {
    std::string_view name;  // the file's name in admin/console/
    std::string_view type;  // its Content-Type
    std::string_view body;
};

// nullptr when there is no such file.
const ConsoleAsset* FindConsoleAsset(std::string_view name);
