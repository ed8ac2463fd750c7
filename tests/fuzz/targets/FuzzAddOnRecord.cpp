// The add-on registry's records, as its cache keeps them and its helper
// writes them: any text decodes or is refused, and what decodes encodes to
// a text that decodes to the same.
#include "FuzzTarget.h"

#include "addons/AddOnScan.h"

#include <string>

using namespace zmedia::host;

int ZFuzzAddOnRecord(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string unescaped;
    ZFUZZ_CHECK(UnescapeField(EscapeField(text), &unescaped) && unescaped == text);
    for (char c : EscapeField(text))
        ZFUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);

    ExamRecord record;
    if (!DecodeRecord(text, &record))
        return 0;
    const std::string encoded = EncodeRecord(record);
    ExamRecord again;
    ZFUZZ_CHECK(DecodeRecord(encoded, &again));
    ZFUZZ_CHECK(EncodeRecord(again) == encoded);
    ZFUZZ_CHECK(again.good == record.good && again.flavors.size() == record.flavors.size());
    return 0;
}

ZFUZZ_ENTRY(ZFuzzAddOnRecord)
