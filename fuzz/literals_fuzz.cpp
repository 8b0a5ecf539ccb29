// Literal tables (<folder><language>/Literals.tln) come with the translations
// that a site or a player puts beside the program: any bytes must load, and
// every look-up must give a text (the table's or the default).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "l10n/Literals.h"

namespace {

std::string g_file;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::MakeFolder(fuzz::Scratch() + "7");
    g_file = fuzz::Scratch() + "7/Literals.tln";
    SetLiteralsFolder(fuzz::Scratch());
    fuzz::FenceWrites(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::WriteFile(g_file, data, size);
    LoadLiterals(7);
    for (const TLiteralDef& lit : AllLiterals) {
        std::string text = GetLiteral(lit);
        FUZZ_CHECK(!text.empty());
    }
    // An id taken from the file itself: the text before its first "=".
    const std::string text = fuzz::AsText(data, size);
    std::string id = text.substr(0, text.find_first_of("=\r\n"));
    (void)GetLiteral(id, "default");
    return 0;
}
