// The pipeline parser and the number parsers behind every setting, on any
// text: words split at NUL bytes, as a shell hands them over.
#include "FuzzTarget.h"

#include "core/Pipeline.h"
#include "core/Printable.h"

#include <string>
#include <vector>

using namespace zmedia::host;

int ZFuzzPipeline(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (true) {
        std::string::size_type nul = text.find('\0', start);
        words.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos)
            break;
        start = nul + 1;
    }
    std::vector<Element> elements;
    std::string error;
    if (ParsePipeline(words, &elements, &error)) {
        ZFUZZ_CHECK(!elements.empty());
        for (size_t i = 0; i < elements.size(); i++) {
            ZFUZZ_CHECK(!elements[i].name.empty());
            ZFUZZ_CHECK(elements[i].position == int(i) + 1);
            for (const Setting& setting : elements[i].settings) {
                ZFUZZ_CHECK(!setting.key.empty());
                ZFUZZ_CHECK(elements[i].Find(setting.key) != nullptr);
            }
        }
    } else {
        ZFUZZ_CHECK(!error.empty());
    }
    // What an error line shows of the text holds no control character.
    for (unsigned char c : Printable(text))
        ZFUZZ_CHECK(c >= 0x20 && c != 0x7f);

    double number = 0.0;
    if (ParseDouble(text, &number))
        ZFUZZ_CHECK(number == number);
    long long integer = 0;
    ParseInteger(text, &integer);
    bool flag = false;
    ParseBool(text, &flag);
    std::vector<float> list;
    if (ParseFloatList(text, &list))
        ZFUZZ_CHECK(!list.empty());
    return 0;
}

ZFUZZ_ENTRY(ZFuzzPipeline)
