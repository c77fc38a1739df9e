#include "TarnuCrypto/Teams/Base64URL.h"

#include "TarnuCrypto/Base64.h"

namespace tarnu {

std::string base64URL(ByteView bytes) {
    std::string text = base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

std::optional<Bytes> bytesFromBase64URL(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // Padding already present counts towards the length, so a padded text
    // gets none added and still decodes.
    while (standard.size() % 4 != 0) standard.push_back('=');
    return base64Decode(standard);
}

}  // namespace tarnu
