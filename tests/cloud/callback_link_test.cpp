/*
 * Checks how read_callback_link turns a login link into a code and a state, or into an error text,
 * for both kinds of callback. The helper read flattens either outcome into one string, so a table
 * row can name it directly.
 */
#include "cloud/callback_link.h"

#include <gtest/gtest.h>

namespace qv::cloud {
namespace {

std::string read(std::string_view link, CallbackKind kind = CallbackKind::kEmail) {
  auto r = read_callback_link(link, kind);
  return r ? r->code + "|" + r->state : format_app_error(r.error());
}

TEST(CallbackLink, CodeAndStateComeFromTheQueryThenTheFragment) {
  struct Case {
    std::string link;
    CallbackKind kind;
    std::string want;
  };
  // The lookup goes pair by pair: with code=c in the query and state=S&code=d in the fragment, the
  // code is c and the state S. Values are form-decoded, so a+b reads as "a b". A state that is
  // present but empty counts as missing.
  const Case cases[] = {
      {"quorvelle://auth/callback?code=c&state=S", CallbackKind::kEmail, "c|S"},
      // The query ends where the fragment begins.
      {"quorvelle://auth/callback?code=c&state=S#x=1", CallbackKind::kEmail, "c|S"},
      {"quorvelle://auth/callback?code=c#state=S&code=d", CallbackKind::kEmail, "c|S"},
      {"quorvelle://auth/callback#code=a+b&state=%E7%8A%B6", CallbackKind::kEmail, "a b|状"},
      {"quorvelle://wechat/callback?code=w&state=T", CallbackKind::kWechat, "w|T"},
      {"quorvelle://wechat/callback?code=w&state=T", CallbackKind::kEmail,
       "cloud: 拒绝非 Quorvelle 登录回调"},
      {"quorvelle://auth/callback?code=c&state=S", CallbackKind::kWechat,
       "cloud: 拒绝非 Quorvelle 微信登录回调"},
      {"not a link", CallbackKind::kEmail, "cloud: 登录回调 URL 无效"},
      {"quorvelle://wechat/callback?state=T", CallbackKind::kWechat,
       "cloud: 微信扫码未完成；请重新发起并完成扫码"},
      {"quorvelle://wechat/callback?code=w&state=", CallbackKind::kWechat,
       "cloud: 微信登录回调缺少 state"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.link, c.kind), c.want) << c.link;
}

}  // namespace
}  // namespace qv::cloud
