#include "platform/folder_chooser.hpp"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFileDialog>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QUrl>
#include <memory>

namespace vellora::platform {

namespace {

struct Closing {
  QPromise<void> done;
  bool answered = false;
  bool accepted = false;
  QList<QUrl> urls;
};

}  // namespace

QCoro::Task<ChosenFolder> choose_folder(QWidget* parent, QString title, QString start) {
  auto* dialog = new QFileDialog(parent, title, start);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  auto closing = std::make_shared<Closing>();
  closing->done.start();
  QObject::connect(dialog, &QDialog::finished, dialog, [closing, dialog](int result) {
    if (closing->answered) return;
    closing->answered = true;
    closing->accepted = result == QDialog::Accepted;
    closing->urls = dialog->selectedUrls();
    closing->done.finish();
  });
  QObject::connect(dialog, &QObject::destroyed, [closing] {
    if (!closing->answered) closing->done.finish();
  });
  dialog->open();
  QFuture<void> finished = closing->done.future();
  co_await finished;

  ChosenFolder chosen;
  if (!closing->answered) {
    chosen.kind = ChosenFolder::Kind::vanished;
  } else if (!closing->accepted || closing->urls.isEmpty()) {
    chosen.kind = ChosenFolder::Kind::cancelled;
  } else {
    chosen.kind = ChosenFolder::Kind::picked;
    const QUrl& url = closing->urls.front();
    if (url.isLocalFile())
      chosen.path = std::filesystem::path(QFile::encodeName(url.toLocalFile()).toStdString());
    else
      chosen.error = QStringLiteral("%1 is not on this computer").arg(url.toDisplayString());
  }
  co_return chosen;
}

}  // namespace vellora::platform
