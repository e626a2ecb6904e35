/*
 * Checks where an address may go: loaded in place, opened in a viewer window, handed to an outside
 * program or ignored. is_internal_url draws the line between the workspace and everything else,
 * and the main window's and viewers' decisions are tested on both sides of it. A viewer's answer
 * also depends on its ViewerMode, which earlier navigations change, so the sign-in test walks one
 * ViewerState through a fixed order of steps. Host names come from the hosts constants, apart from
 * the local and outside ones.
 */
#include "core/navigation.hpp"

#include <gtest/gtest.h>

#include "core/hosts.hpp"

namespace vellora::navigation {
namespace {

// Builds an https address; rest follows the host directly, so it can start with a port as well as
// a path.
QString on(QLatin1StringView host, const char* rest = "/") {
  return QStringLiteral("https://") + host + QLatin1StringView(rest);
}

TEST(IsInternalUrl, Table) {
  // The live host with Cyrillic letters that look like Latin "a" and "e".
  const QString look_alike =
      QString(hosts::live).replace(u'a', QChar(0x430)).replace(u'e', QChar(0x435));
  struct Case {
    QString address;
    bool internal;
  };
  const Case cases[] = {
      {on(hosts::live), true},
      {on(hosts::live, ":8443/tickets?x=1#y"), true},
      {QStringLiteral("http://") + hosts::live + QStringLiteral("/"), true},
      {on(hosts::solutions, "/api/auth/return"), true},
      {on(hosts::demo, "/try"), true},
      {QStringLiteral("https://sub.") + hosts::live + QStringLiteral("/"), false},
      {QStringLiteral("https://") + hosts::live + QStringLiteral(".evil.test/"), false},
      {QStringLiteral("https://") + hosts::live + QStringLiteral("./"), false},
      {QStringLiteral("HTTPS://") + QString(hosts::live).toUpper() + QStringLiteral("/"), true},
      {QStringLiteral("http://localhost:8792/"), true},
      {QStringLiteral("http://127.0.0.1:1/x"), true},
      {QStringLiteral("http://127.0.0.2/"), false},
      {QStringLiteral("http://[::1]/"), false},
      {QStringLiteral("https://localhost.evil.test/"), false},
      // The host is what the web view would connect to, whatever comes before it.
      {QStringLiteral("https://") + hosts::live + QStringLiteral("@evil.test/"), false},
      {QStringLiteral("https://") + hosts::live + QStringLiteral(":443@evil.test/"), false},
      {QStringLiteral("https://") + hosts::live + QStringLiteral("%2eevil.test/"), false},
      {QStringLiteral("https://") + hosts::live + QStringLiteral("\\.evil.test/"), false},
      // A browser reads a backslash as the end of the host (evil.test here), the URL parser
      // as part of a user name; written or escaped, it makes the address not internal.
      {QStringLiteral("https://evil.test\\@") + hosts::live + QStringLiteral("/"), false},
      {QStringLiteral("https://evil.test%5C@") + hosts::live + QStringLiteral("/"), false},
      {QStringLiteral("https://person@") + hosts::live + QStringLiteral("/"), true},
      {QStringLiteral("https://") + look_alike + QStringLiteral("/"), false},
      {QStringLiteral("https://") + hosts::live + QStringLiteral("#@evil.test"), true},
      {QStringLiteral("http://app/index.html"), false},
      {QStringLiteral("vellora://app/index.html"), true},
      {QStringLiteral("about:blank"), true},
      {QStringLiteral("data:text/html,hi"), true},
      {QStringLiteral("blob:https://x.test/1"), true},
      {QStringLiteral("https:///no-host"), false},
      {QStringLiteral("file:///etc/passwd"), false},
      {QStringLiteral("ftp://") + hosts::live + QStringLiteral("/"), false},
      {QStringLiteral("mailto:a@") + hosts::live, false},
      {QStringLiteral("https://www.google.com/maps"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_internal_url(QUrl(c.address)), c.internal) << c.address.toStdString();
  }
}

TEST(IsLinkWait, PathMustBeExact) {
  EXPECT_TRUE(is_link_wait(QUrl(on(hosts::live, "/link-wait?code=1#x"))));
  EXPECT_TRUE(is_link_wait(QUrl(QStringLiteral("http://localhost:8792/link-wait"))));
  EXPECT_FALSE(is_link_wait(QUrl(on(hosts::live, "/link-wait/"))));
  EXPECT_FALSE(is_link_wait(QUrl(on(hosts::live, "/link-waiting"))));
  EXPECT_FALSE(is_link_wait(QUrl(QStringLiteral("https://outside.test/link-wait"))));
  EXPECT_FALSE(is_link_wait(QUrl(QStringLiteral("vellora://app/link-wait"))));
}

TEST(MainWindow, LiveWorkspaceIsRememberedOnlyWithoutOverride) {
  EXPECT_TRUE(reaches_live_workspace(QUrl(on(hosts::live, "/x")), true));
  EXPECT_TRUE(reaches_live_workspace(QUrl(on(hosts::solutions)), true));
  EXPECT_FALSE(reaches_live_workspace(QUrl(on(hosts::live)), false));
  // Narrower than is_internal_url, which accepts both the demo host here and the live host over
  // plain http below.
  EXPECT_FALSE(reaches_live_workspace(QUrl(on(hosts::demo, "/try")), true));
  EXPECT_FALSE(reaches_live_workspace(
      QUrl(QStringLiteral("http://") + hosts::live + QStringLiteral("/")), true));
}

TEST(MainWindow, NavigationAndNewWindows) {
  using K = NewWindow::Kind;
  EXPECT_EQ(main_navigation(QUrl(on(hosts::live))), Verdict::Allow);
  EXPECT_EQ(main_navigation(QUrl(QStringLiteral("https://outside.test/"))), Verdict::OpenOutside);
  // For a navigation even smb gives OpenOutside; the verdict says only that the page isn't loaded
  // here. A new window is stricter and ignores such schemes, as the ftp row below shows.
  EXPECT_EQ(main_navigation(QUrl(QStringLiteral("smb://server/share"))), Verdict::OpenOutside);

  struct Case {
    const char* address;
    K kind;
    ViewerMode mode;
  };
  // Kept out of the table, whose addresses are plain character literals, because this one is put
  // together from hosts::live.
  const QString link_wait = on(hosts::live, "/link-wait");
  // about:blank is internal for is_internal_url, yet as a new window it is ignored. Rows that open
  // no viewer still expect the mode Plain, so the field has a fixed value there too.
  const Case cases[] = {
      {"http://localhost:8792/tickets/1", K::Viewer, ViewerMode::Plain},
      {"https://outside.test/", K::OpenOutside, ViewerMode::Plain},
      {"mailto:someone@outside.test", K::OpenOutside, ViewerMode::Plain},
      {"tel:+15550100", K::OpenOutside, ViewerMode::Plain},
      {"ftp://outside.test/file", K::Ignore, ViewerMode::Plain},
      {"about:blank", K::Ignore, ViewerMode::Plain},
  };
  for (const Case& c : cases) {
    const NewWindow got = main_new_window(QUrl(QString::fromLatin1(c.address)));
    EXPECT_EQ(got.kind, c.kind) << c.address;
    EXPECT_EQ(got.mode, c.mode) << c.address;
    // Viewers opened from the main window live on their own; only a viewer's sign-in popups close
    // with their opener.
    EXPECT_FALSE(got.closes_with_opener) << c.address;
  }
  EXPECT_EQ(main_new_window(QUrl(link_wait)).mode, ViewerMode::LinkWait);
}

TEST(Viewer, SignInRoundTrip) {
  // One state serves the whole test, so each step starts in the mode the one before it left:
  // Plain, LinkWait, Outside and back to Plain. Moving a step changes what the later ones expect.
  ViewerState state(ViewerMode::Plain);
  // A plain viewer hands an outside page to the default program and stays where it is.
  EXPECT_EQ(state.navigate(QUrl(QStringLiteral("https://sign-in.test/"))), Verdict::OpenOutside);
  EXPECT_EQ(state.mode(), ViewerMode::Plain);
  // The link-wait page is what lets a viewer load outside pages; the same sign-in host was refused
  // a moment ago.
  EXPECT_EQ(state.navigate(QUrl(on(hosts::live, "/link-wait"))), Verdict::Allow);
  EXPECT_EQ(state.mode(), ViewerMode::LinkWait);
  // Other workspace pages keep the link-wait mode; our own schemes never change it.
  EXPECT_EQ(state.navigate(QUrl(on(hosts::live, "/other"))), Verdict::Allow);
  EXPECT_EQ(state.mode(), ViewerMode::LinkWait);
  // The first https page outside moves LinkWait on to Outside, the mode in which the next
  // workspace page counts as the return.
  EXPECT_EQ(state.navigate(QUrl(QStringLiteral("https://sign-in.test/login"))), Verdict::Allow);
  EXPECT_EQ(state.mode(), ViewerMode::Outside);
  // about:blank is internal but no workspace page, so it must not end the sign-in.
  EXPECT_EQ(state.navigate(QUrl(QStringLiteral("about:blank"))), Verdict::Allow);
  EXPECT_EQ(state.mode(), ViewerMode::Outside);
  // Plain http outside is never loaded inside, whatever the mode.
  EXPECT_EQ(state.navigate(QUrl(QStringLiteral("http://sign-in.test/"))), Verdict::OpenOutside);
  EXPECT_EQ(state.mode(), ViewerMode::Outside);
  // Coming back to the workspace ends the round trip. In LinkWait a workspace page left the mode
  // alone; from Outside it resets to Plain, and outside pages go to the default program again.
  EXPECT_EQ(state.navigate(QUrl(on(hosts::live, "/done"))), Verdict::Allow);
  EXPECT_EQ(state.mode(), ViewerMode::Plain);
}

TEST(Viewer, NewWindows) {
  using K = NewWindow::Kind;
  const QUrl outside(QStringLiteral("https://sign-in.test/popup"));
  // Both sign-in modes give the popup a viewer of its own, already in Outside so that it can go on
  // loading the provider's pages, and tied to its opener's life.
  for (const ViewerMode mode : {ViewerMode::LinkWait, ViewerMode::Outside}) {
    const NewWindow got = viewer_new_window(mode, outside);
    EXPECT_EQ(got.kind, K::Viewer);
    EXPECT_EQ(got.mode, ViewerMode::Outside);
    EXPECT_TRUE(got.closes_with_opener);
  }
  // The same address from a plain viewer leaves the program; the opener's mode alone makes the
  // difference.
  EXPECT_EQ(viewer_new_window(ViewerMode::Plain, outside).kind, K::OpenOutside);
  EXPECT_EQ(
      viewer_new_window(ViewerMode::Outside, QUrl(QStringLiteral("http://sign-in.test/"))).kind,
      K::OpenOutside);
  // A workspace page gets a fresh Plain viewer whatever the opener's mode, and it outlives that
  // opener.
  const NewWindow workspace = viewer_new_window(ViewerMode::Outside, QUrl(on(hosts::demo, "/x")));
  EXPECT_EQ(workspace.kind, K::Viewer);
  EXPECT_EQ(workspace.mode, ViewerMode::Plain);
  EXPECT_FALSE(workspace.closes_with_opener);
  EXPECT_EQ(viewer_new_window(ViewerMode::Plain, QUrl(on(hosts::live, "/link-wait"))).mode,
            ViewerMode::LinkWait);
  // The sign-in modes widen https only: tel still goes to the outside program and ftp is still
  // ignored.
  EXPECT_EQ(viewer_new_window(ViewerMode::LinkWait, QUrl(QStringLiteral("tel:1"))).kind,
            K::OpenOutside);
  EXPECT_EQ(viewer_new_window(ViewerMode::LinkWait, QUrl(QStringLiteral("ftp://x.test/"))).kind,
            K::Ignore);

  ViewerState state(ViewerMode::LinkWait);
  state.add_opened(QStringLiteral("view-7"));
  state.add_opened(QStringLiteral("view-9"));
  // Labels come back in the order they were added, and taking them empties the list, so a second
  // call can't hand out the same windows again.
  EXPECT_EQ(state.take_opened(), (QStringList{QStringLiteral("view-7"), QStringLiteral("view-9")}));
  EXPECT_TRUE(state.take_opened().isEmpty());
}

TEST(Viewer, LabelsCountUpAndTitlesFallBack) {
  // The count is shared by the whole process and other tests may have used it, so the number is
  // read from the first label and not assumed.
  const QString first = next_viewer_label();
  // Must hold before sliced(5) below, which cuts off the five characters of "view-" and needs at
  // least that many.
  ASSERT_TRUE(first.startsWith(QStringLiteral("view-")));
  const int n = first.sliced(5).toInt();
  EXPECT_EQ(next_viewer_label(), QStringLiteral("view-") + QString::number(n + 1));

  // Blanks only decide whether the title is used at all; a title with some text is shown
  // untrimmed.
  EXPECT_EQ(viewer_title(QStringLiteral("  Sign in ")), QStringLiteral("  Sign in "));
  EXPECT_EQ(viewer_title(QStringLiteral(" \t\n")), QStringLiteral("VELLORA"));
  EXPECT_EQ(viewer_title(QString()), QStringLiteral("VELLORA"));
}

TEST(Lines, AddressCannotBreakTheLine) {
  const QUrl hostile(QStringLiteral("ftp://x.test/a\nb"));
  // The line break is written as %0A, so an address can't start a second line of its own in the
  // output.
  EXPECT_EQ(ignoring_new_window_line(hostile),
            QStringLiteral("Ignoring a new-window request for ftp://x.test/a%0Ab"));
  // The reason follows the address in brackets, and the line also tells where the page goes
  // instead.
  EXPECT_EQ(
      viewer_failed_line(QUrl(QStringLiteral("https://x.test/")), QStringLiteral("boom")),
      QStringLiteral("Could not open a viewer window for https://x.test/ (boom); opening it here"));
}

}  // namespace
}  // namespace vellora::navigation
