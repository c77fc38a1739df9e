#pragma once

#include <map>
#include <optional>
#include <string>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The extended attributes a volume keeps on this computer only, in the
// drive's xattrs.plist: a dictionary keyed by the lower-case file id (the
// root folder's key is the all-zero UUID), each value a dictionary of
// attribute name to data. Names are stored without the kernel's "user."
// prefix, so attributes folded from AppleDouble files keep their own names.
using AttributeMap = std::map<std::string, Bytes>;
using StoredXattrs = std::map<UUID, AttributeMap>;

// The property list text of the store.
std::string encodeXattrsPlist(const StoredXattrs& xattrs);
// Any property-list form; top keys that are not UUID text are skipped.
// Nothing when the bytes are not a property list with a dictionary on top.
std::optional<StoredXattrs> decodeXattrsPlist(ByteView data);

// The attributes an AppleDouble "._" file holds (its resource fork, Finder
// info and the attributes after the Finder info), or nothing when the bytes
// are not a well-formed AppleDouble file. Every offset and count is checked
// against the bytes: the file comes from whatever copied it in.
std::optional<AttributeMap> appleDoubleAttributes(ByteView data);

}  // namespace tarnu
