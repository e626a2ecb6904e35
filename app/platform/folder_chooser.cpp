/*
 * Shows a folder dialog and turns the way it closed into a ChosenFolders. The dialog's signals
 * fill a shared Closing record and finish its promise; the coroutine waits on that promise's
 * future and afterwards reads the record alone, since the dialog may be gone by then. For several
 * folders, the dialog's file views are switched to multiple selection and ChooseSelected sees
 * their key presses first.
 */
#include "platform/folder_chooser.hpp"

#include <QAbstractItemView>
#include <QCoro/QCoroFuture>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFuture>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPromise>
#include <QUrl>
#include <memory>

namespace vellora::platform {

namespace {

// Shared by the coroutine and both signal handlers, so it outlives the dialog. The promise is
// finished once: by the first answer, or by the dialog's destruction while answered is still
// false.
struct Closing {
  QPromise<void> done;
  bool answered = false;
  bool accepted = false;
  QList<QUrl> urls;
};

// Enter in a view of the dialog opens the current folder, which drops a selection of several;
// with several selected it chooses them, as the Choose button does.
class ChooseSelected : public QObject {
 public:
  // As a child of the dialog, the filter is deleted with it.
  explicit ChooseSelected(QFileDialog* dialog) : QObject(dialog), m_dialog(dialog) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    auto* view = qobject_cast<QAbstractItemView*>(watched);
    // With no or one selected row the key goes on to the view, so Enter still opens a folder; from
    // two rows on it is taken here.
    if (!view || !view->selectionModel() || view->selectionModel()->selectedRows().size() < 2)
      return false;
    // The cast is needed because accept is protected in QFileDialog but public in QDialog; being
    // virtual, the call still reaches QFileDialog's version.
    static_cast<QDialog*>(m_dialog)->accept();  // QFileDialog::accept, as the Choose button
    return true;
  }

 private:
  QFileDialog* m_dialog;
};

}  // namespace

QCoro::Task<ChosenFolders> choose_folders(QWidget* parent, QString title, QString start,
                                          Folders how) {
  // Without a start the dialog would open in the working folder (the source tree under
  // scripts/run), one click from granting it.
  auto* dialog = new QFileDialog(parent, title, start.isEmpty() ? QDir::homePath() : start);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  if (how == Folders::several) {
    dialog->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    auto* enter = new ChooseSelected(dialog);
    // This relies on Qt's own dialog, forced above: a native one has no such child views. Views
    // with other names keep their selection mode.
    for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
      if (view->objectName() != QLatin1String("listView") &&
          view->objectName() != QLatin1String("treeView"))
        continue;
      view->setSelectionMode(QAbstractItemView::ExtendedSelection);
      view->installEventFilter(enter);
    }
  } else {
    dialog->setOption(QFileDialog::ShowDirsOnly);
  }
  auto closing = std::make_shared<Closing>();
  closing->done.start();
  QObject::connect(dialog, &QDialog::finished, dialog, [closing, dialog](int result) {
    if (closing->answered) return;
    closing->answered = true;
    closing->accepted = result == QDialog::Accepted;
    // Copied now, while the dialog still exists; it deletes itself after closing.
    closing->urls = dialog->selectedUrls();
    closing->done.finish();
  });
  // Covers a dialog destroyed while open, for example together with its parent. Without this the
  // coroutine would wait forever.
  QObject::connect(dialog, &QObject::destroyed, [closing] {
    if (!closing->answered) closing->done.finish();
  });
  dialog->open();
  QFuture<void> finished = closing->done.future();
  co_await finished;

  ChosenFolders chosen;
  if (!closing->answered) {
    chosen.kind = ChosenFolders::Kind::vanished;
  } else if (!closing->accepted || closing->urls.isEmpty()) {
    chosen.kind = ChosenFolders::Kind::cancelled;
  } else {
    chosen.kind = ChosenFolders::Kind::picked;
    for (const QUrl& url : closing->urls) {
      if (!url.isLocalFile()) {
        chosen.error = QStringLiteral("%1 is not on this computer").arg(url.toDisplayString());
        // One address that isn't local voids the whole answer: two local folders and a remote one
        // give no paths and an error, with kind still picked.
        chosen.paths.clear();
        break;
      }
      chosen.paths.emplace_back(QFile::encodeName(url.toLocalFile()).toStdString());
    }
  }
  co_return chosen;
}

}  // namespace vellora::platform
