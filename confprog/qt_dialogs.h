// The configuration program's Qt dialogs and resources: dialog units, icon 128, the
// "Read Result" dialog of the test read, the About dialog and the Float Type Information
// dialog with its diagram.
#ifndef CONFPROG_QT_DIALOGS_H_
#define CONFPROG_QT_DIALOGS_H_

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QRect>
#include <functional>

#include "confprog/test_read.h"

class QPushButton;
class QTableWidget;

// Runs a modal dialog and returns its result: exec() in the program; tests answer the
// dialog instead, so that none of them blocks.
using ModalRunner = std::function<int(QDialog&)>;
int ExecDialog(QDialog& dialog);

// Dialog units of a font: x units of a quarter of the average character width, y units
// of an eighth of the character height.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  int X(int units) const;
  int Y(int units) const;
  QRect Rect(int x, int y, int width, int height) const;

 private:
  double char_width_ = 0;
  double char_height_ = 0;
};

// The font of the dialog templates, 8 points: the platform's ordinary sans serif face.
QFont TemplateFont();

// Icon 128, drawn here: a Modbus device box wired to a grid of registers.
QIcon SkerrinIcon();

// Dialog 131, "Read Result": the values of one test read in column pairs.
class CReadResultDlg : public QDialog {
 public:
  CReadResultDlg(const CTestDlg& read, QWidget* parent);
  QTableWidget* list() const { return list_; }
  QPushButton* close_button() const { return close_; }

 private:
  QTableWidget* list_ = nullptr;
  QPushButton* close_ = nullptr;
};

// Template 100, "About Skerrin".
class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent);
};

// The picture of 0A0B0C0D as four memory cells A, B, C, D.
class FloatDiagram : public QWidget {
 public:
  explicit FloatDiagram(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Template 132, "Float Type Information": the diagram and no buttons.
class CFloatInfoDlg : public QDialog {
 public:
  explicit CFloatInfoDlg(QWidget* parent);
};

#endif  // CONFPROG_QT_DIALOGS_H_
