/*
 * Checks the texts shown to the user about updates: version strings quoted for JavaScript, the
 * script of the update bar, and the notifications. The script tests look for whole const lines in
 * the result, so both the quoting and the filling of placeholders must be right for them to pass.
 */
#include "core/update_texts.hpp"

#include <gtest/gtest.h>

namespace vellora::updates {
namespace {

TEST(JsString, EscapesEverythingThatCouldEndTheString) {
  EXPECT_EQ(js_string(QStringLiteral("0.3.0+build.5")), QStringLiteral("\"0.3.0+build.5\""));
  EXPECT_EQ(js_string(QStringLiteral("a\"b\\c\nd</script>\u2028")),
            QStringLiteral("\"a\\\"b\\\\c\\nd\\u003c/script>\\u2028\""));
  EXPECT_EQ(js_string(QStringLiteral("\U0001F680")), QStringLiteral("\"\U0001F680\""));
  // A high surrogate with no partner is not valid UTF-16. The whole text then becomes an empty
  // string literal, and the valid "1.0.0" before it is dropped too.
  QString lone = QStringLiteral("1.0.0");
  lone.append(QChar(0xD800));
  EXPECT_EQ(js_string(lone), QStringLiteral("\"\""));
}

TEST(UpdateBarScript, FillsVersionAndForceOnce) {
  const QString forced = update_bar_script(QStringLiteral("0.3.0"), true);
  EXPECT_TRUE(forced.contains(QStringLiteral("const V = \"0.3.0\";")));
  EXPECT_TRUE(forced.contains(QStringLiteral("const FORCE = true;")));
  EXPECT_TRUE(update_bar_script(QStringLiteral("0.3.0"), false)
                  .contains(QStringLiteral("const FORCE = false;")));
  EXPECT_FALSE(forced.contains(u'@' + QStringLiteral("V@")));

  // A version that holds a placeholder's text stays inside its own string.
  const QString tricky = update_bar_script(QStringLiteral("@PRODUCT@\"@FORCE@"), false);
  // The placeholder text within the version must survive: a second replacement pass over the
  // filled script would turn @FORCE@ here into false.
  EXPECT_TRUE(tricky.contains(QStringLiteral("const V = \"@PRODUCT@\\\"@FORCE@\";")));
  EXPECT_TRUE(tricky.contains(QStringLiteral("const FORCE = false;")));
}

TEST(UpdateTexts, ComposedFromTheProductName) {
  EXPECT_EQ(up_to_date_notification(QStringLiteral("0.2.1")).title,
            QStringLiteral("VELLORA is up to date"));
  EXPECT_EQ(up_to_date_notification(QStringLiteral("0.2.1")).body,
            QStringLiteral("You have the newest version, 0.2.1."));
  EXPECT_EQ(ready_notification(QStringLiteral("0.3.0")).title,
            QStringLiteral("VELLORA 0.3.0 is ready"));
  EXPECT_EQ(install_failed_notification().body,
            QStringLiteral(
                "VELLORA keeps working on this version. Try again later from the VELLORA menu."));
}

}  // namespace
}  // namespace vellora::updates
