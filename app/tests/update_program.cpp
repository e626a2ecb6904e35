// The program with a test's update service: its feed, key and trusted certificate come from the
// environment (VELLORA_TEST_FEED, VELLORA_TEST_PUBKEY, VELLORA_TEST_CA) and it checks for updates
// a moment after it starts. Only the update tests run it; the product reads no such setting.
#include "app.hpp"

#include <QSslCertificate>

int main(int argc, char** argv) {
  using namespace vellora;
  return vellora::run(argc, argv, [](const config::Config& config, vellora::AppOptions& options) {
    updates::UpdaterConfig settings = shell::updater_config(config);
    settings.feed = QUrl(qEnvironmentVariable("VELLORA_TEST_FEED"));
    settings.pubkey = qgetenv("VELLORA_TEST_PUBKEY");
    settings.tls.setCaCertificates(
        QSslCertificate::fromPath(qEnvironmentVariable("VELLORA_TEST_CA")));
    options.update_source = std::make_shared<shell::UpdaterSource>(std::move(settings));
    options.first_update_check = std::chrono::milliseconds(500);
  });
}
