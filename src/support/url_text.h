// Percent-decoding of the path and name parts of the URLs the pages request, and the encoding
// of bytes put into a URL's path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::text {

// Every "%XY" (two hex digits, either case) becomes its byte, whatever it is ("%2F" a slash,
// "%00" a NUL); multibyte characters come back as their bytes. A "%" not followed by two hex
// digits stays as it is, the rest of the text is still decoded, and "+" stays "+": these are
// paths, not form data.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded decoding of one name or value: "+" is a space, "%XY" its
// byte; a "%" not followed by two hex digits stays as it is.
std::string form_decode(std::string_view text);
// The decoded value of the first "&"-separated pair whose decoded name is `name` ("" for a pair
// without "="); nothing when no pair has it.
std::optional<std::string> first_form_value(std::string_view query, std::string_view name);

// Every byte but the unreserved characters (ASCII letters, digits, "-", ".", "_", "~") and those
// in `also_keep` becomes "%XY" (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view also_keep = {});

}  // namespace qv::text
