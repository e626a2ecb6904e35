// A web page whose top-level navigations are put to a rule before they start.
#pragma once

#include <QUrl>
#include <QWebEnginePage>
#include <functional>

namespace vellora::bridge {

class RulePage : public QWebEnginePage {
 public:
  // Answers whether the navigation may go on.
  using Rule = std::function<bool(const QUrl&)>;

  using QWebEnginePage::QWebEnginePage;
  void set_navigation_rule(Rule rule) { m_rule = std::move(rule); }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) override {
    // Frames inside a page are the page's own business.
    return !main_frame || !m_rule || m_rule(url);
  }

 private:
  Rule m_rule;
};

}  // namespace vellora::bridge
