/*
 * Reads or writes one keyring entry. Both public calls create a QtKeychain job and hand it to
 * finish, which starts it, suspends until it signals its end, maps its error code to a
 * KeyringAnswer and disposes of it.
 */
#include "platform/keychain.hpp"

#include "core/one_shot.hpp"

#include <qt6keychain/keychain.h>
#include <memory>

namespace vellora::platform {

namespace {

// Runs the job to its end on the event loop and reads its outcome.
QCoro::Task<KeyringAnswer> finish(QKeychain::Job* job) {
  // The job's error and data are read after its finished signal, so it must not delete itself
  // then; deleteLater below takes over.
  job->setAutoDelete(false);
  // Without a usable keyring the job fails instead of falling back to unencrypted storage.
  job->setInsecureFallback(false);
  // Connected before starting: a job that fails at once (no keyring) finishes inside start().
  auto [done, finished] = core::one_shot<bool>();
  auto sender = std::make_shared<core::OneShotSender<bool>>(std::move(done));
  QObject::connect(job, &QKeychain::Job::finished, job, [sender] { sender->send(true); });
  job->start();
  co_await finished;
  KeyringAnswer answer;
  switch (job->error()) {
    case QKeychain::NoError:
      answer.outcome = KeyringAnswer::Outcome::found;
      // A write job doesn't match this cast, so its success gives found with no data.
      if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job))
        answer.data = read->binaryData();
      break;
    case QKeychain::EntryNotFound:
      answer.outcome = KeyringAnswer::Outcome::missing;
      break;
    default:
      answer.outcome = KeyringAnswer::Outcome::failed;
      answer.error = job->errorString();
      if (answer.error.isEmpty()) answer.error = QStringLiteral("the keyring gave no reason");
  }
  // Deferred because this code may still be running inside the job's own finished signal.
  job->deleteLater();
  co_return answer;
}

}  // namespace

QCoro::Task<KeyringAnswer> keyring_read(QString service, QString key) {
  auto* job = new QKeychain::ReadPasswordJob(service);
  job->setKey(key);
  auto finishing = finish(job);
  co_return co_await finishing;
}

QCoro::Task<KeyringAnswer> keyring_write(QString service, QString key, QByteArray data) {
  auto* job = new QKeychain::WritePasswordJob(service);
  job->setKey(key);
  job->setBinaryData(data);
  auto finishing = finish(job);
  co_return co_await finishing;
}

}  // namespace vellora::platform
