// The texts of automatic naming: the prompts it sends and the reading of a model's answer into a
// short name and a description. Pure functions over UTF-8 text; none of them fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::core::records {

// The instruction of image naming unless the user configured another one.
inline constexpr std::string_view kDefaultNamingPrompt =
    "请描述这张图片并取名。严格按照以下格式回复：第一行只回复命名本身，不要有标点符号；"
    "第二行起回复图片的描述。不需要输出分类标签。";
// An older default that asked for category tags from a vocabulary we never fill in; a configured
// prompt equal to it (white space aside) is replaced by the default.
inline constexpr std::string_view kCategoryNamingPrompt =
    "请描述这张图片并取名。严格按照以下格式回复：第一行只回复命名本身，不要有标点符号；"
    "第二行起回复图片的描述；最后一行单独用 [[CAT: 类别1, 类别2]] "
    "标注主类（最多 2 个，必须从词表里选，只回类别名）。词表：{vocab}。";
// Put in front of the source text when a name is asked for from texts alone.
inline constexpr std::string_view kTextNamingPrompt =
    "下面是这张图片的相关文本（生成参数或反推描述，含【维度】信息）。请据此给图片取一个不超过 8 "
    "个字的中文名字。只回复名字本身，不要标点符号、不要描述、不要解释。";

inline constexpr std::size_t kMaxAutoNameChars = 8;
inline constexpr std::size_t kMaxNamingTextChars = 2000;

// A model's answer split into the name of its first line and the rest.
struct AutoNameReply {
  std::optional<std::string> name;
  std::string description;  // trimmed; empty when the answer is one line

  friend bool operator==(const AutoNameReply&, const AutoNameReply&) = default;
};

// The name one answer line gives: without a leading label ("命名：", "Name:", ...), wrapping
// quotes and marks, closing punctuation, cut to 8 characters; none when nothing is left.
std::optional<std::string> parse_auto_name_reply(std::string_view line);

// The name from the first line of the trimmed answer, the trimmed rest as the description.
AutoNameReply split_auto_name_reply(std::string_view text);

// The text with every White_Space character removed, to compare prompts.
std::string strip_whitespace(std::string_view text);

// The answer without its first closed "[[CAT:" … "]]" block, trimmed. An unclosed block stays.
std::string cut_category_block(std::string_view answer);

// The instruction image naming sends for the configured prompt: the default for an empty one or
// the category variant, otherwise the prompt trimmed and without "{vocab}".
std::string resolve_naming_instruction(std::string_view configured);

// What text naming sends: the text naming prompt, a blank line and the first 2000 characters of
// the trimmed source.
std::string text_naming_message(std::string_view source);

}  // namespace qv::core::records
