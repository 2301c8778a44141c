// Feeds arbitrary bytes to the settings file reader and writer and checks what must always
// hold: an untouched document gives back its bytes unchanged, and a key that was written
// reads back as written, also after the text is parsed again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/IniFile.h"

namespace {

std::string Trimmed(std::string s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string section = in.ConsumeRandomLengthString(16);
    const std::string key = in.ConsumeRandomLengthString(16);
    const std::string value = in.ConsumeRandomLengthString(32);
    const int number = in.ConsumeIntegral<int>();
    const std::string text = in.ConsumeRemainingBytesAsString();

    IniDocument doc(text);
    Check(doc.Text() == text);
    // Reading never throws and never changes the text.
    (void)doc.ReadString(section, key, "");
    (void)doc.ReadInteger(section, key, 0);
    (void)doc.ReadBool(section, key, false);
    Check(doc.Text() == text);

    try {
        doc.WriteString(section, key, value);
    } catch (const std::invalid_argument&) {
        return 0;  // a name that could not be read back is refused
    }
    std::string expected = value;
    for (char& c : expected)
        if (c == '\r' || c == '\n') c = ' ';
    expected = Trimmed(expected);
    Check(doc.ReadString(section, key, "\x01") == expected);
    const IniDocument again(doc.Text());
    Check(again.ReadString(section, key, "\x01") == expected);

    doc.WriteInteger(section, key, number);
    Check(doc.ReadInteger(section, key, number ^ 1) == number);
    Check(IniDocument(doc.Text()).ReadInteger(section, key, number ^ 1) == number);
    doc.WriteBool(section, key, number & 1);
    Check(IniDocument(doc.Text()).ReadBool(section, key, !(number & 1)) == bool(number & 1));
    return 0;
}
