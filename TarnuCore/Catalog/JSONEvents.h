#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace tarnu {

// Reads JSON text and hands its values to `handler` as nlohmann's parser
// does (json::sax_parse, strict, no comments): the same events in the same
// order, with the same texts and numbers. It reads straight from the text,
// where the general parser copies every character twice, and a stored
// catalogue is tens of megabytes of it.
//
// It never takes a text the general parser refuses, but it may refuse one
// the general parser takes (a number below the smallest normal double, for
// one). False means it did not take the text, or the handler asked to stop,
// after handing on some of its events; the caller then reads the text with
// the general parser, which also reports what is wrong with it.
bool readJSONEvents(std::string_view text, nlohmann::json_sax<nlohmann::json>& handler);

}  // namespace tarnu
