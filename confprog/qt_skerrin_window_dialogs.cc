// The main window's modal dialogs: message boxes, file dialogs, About, Float Type
// Information, the test read and its Read Result, and the wait for a stopping driver. Each
// runs through the window's modal runner.
#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>
#include <thread>

#include "confprog/qt_skerrin_window.h"
#include "confprog/test_read_window.h"

namespace {

constexpr char kMessageTitle[] = "Skerrin";
constexpr int kDriverWaitMs = 1000;

// A filter whose label is the dialog's own text and whose patterns are the pattern list.
QString NameFilter(const FileDialogRequest& r) {
  QString patterns = QString::fromStdString(r.filter_pattern);
  patterns.replace(';', ' ');
  return QString::fromStdString(r.filter_text) + " (" + patterns + ")";
}

}  // namespace

void QtSkerrinWindow::WaitForDriver(int waited, int most) {
  if (!driver_wait_) {
    driver_wait_ = std::make_unique<QProgressDialog>(QString(), QString(), 0, most, this);
    driver_wait_->setWindowTitle(kMessageTitle);
    driver_wait_->setWindowModality(Qt::WindowModal);
    driver_wait_->setMinimumDuration(0);
    driver_wait_->show();
  }
  driver_wait_->setMaximum(most);
  driver_wait_->setValue(waited);
  driver_wait_->setLabelText(
      QString("Waiting for the driver to stop... (%1 of at most %2 s)").arg(waited).arg(most));
  QEventLoop loop;
  QTimer::singleShot(kDriverWaitMs, &loop, &QEventLoop::quit);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

MessageAnswer QtSkerrinWindow::ShowMessage(const std::string& text, MessageButtons buttons) {
  const bool yes_no = buttons == MessageButtons::YesNo;
  QMessageBox box(yes_no ? QMessageBox::Question : QMessageBox::NoIcon, kMessageTitle,
                  QString::fromStdString(text),
                  yes_no ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, this);
  const int answer = runner_(box);
  if (!yes_no) return MessageAnswer::Ok;
  return answer == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
}

std::optional<std::string> QtSkerrinWindow::ChooseFile(const FileDialogRequest& request) {
  QFileDialog dialog(this, QString::fromStdString(request.title));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // The label shows the filter text as written; the patterns stay behind it.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setNameFilter(NameFilter(request));
  dialog.setDefaultSuffix(QString::fromStdString(request.default_extension));
  if (request.kind == FileDialogKind::Open) {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
  }
  if (!request.initial_name.empty())
    dialog.selectFile(QString::fromStdString(request.initial_name));
  if (runner_(dialog) != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.front().toStdString();
}

void QtSkerrinWindow::ShowAboutDialog() {
  CAboutDlg about(this);
  runner_(about);
}

void QtSkerrinWindow::ShowFloatInfoDialog() {
  CFloatInfoDlg info(this);
  runner_(info);
}

void QtSkerrinWindow::RunTestRead(CSkerrinDlg& dialog) {
  if (busy_ || !dialog.UpdateData(true, CSkerrinDlg::FieldUse::Edit)) return;
  const TestReadRequest request = TestReadRequestFrom(dialog);
  if (const auto message = CheckTestRead(request)) {
    ShowMessage(*message, MessageButtons::Ok);
    return;
  }
  // The device may take its time-outs and retries: the read runs on a thread of its own
  // while this one keeps the window painted and takes no input.
  busy_ = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  TestReadOutcome outcome;
  {
    QEventLoop loop;
    std::jthread reader([&] {
      outcome = PerformTestRead(protocol_, request);
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  QApplication::restoreOverrideCursor();
  busy_ = false;
  if (outcome.message) {
    ShowMessage(*outcome.message, MessageButtons::Ok);
    return;
  }
  CReadResultDlg result(outcome.result, this);
  runner_(result);
}
