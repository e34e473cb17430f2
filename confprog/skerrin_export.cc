// Export: a saved configuration as comma-separated text beside its file.
#include "config/export_text.h"
#include "confprog/skerrin_dlg.h"

void CSkerrinDlg::OnFileExport() {
  // An export describes the saved file, whose settings may lie outside their ranges, and
  // only while the window shows that file: a value typed out of range differs from it as
  // any other typed value does.
  if (!UpdateData(true, FieldUse::Describe)) return;
  // As Save would write it, except that the IP address field is not part of what an
  // export describes.
  CopyWindowToDocument(false);
  if (CompareWithFile(CompareMode::Check) == 1) {
    view_.ShowMessage("Configuration has changed and must be saved before being exported",
                      MessageButtons::Ok);
    return;
  }
  if (current_path_.empty()) {
    view_.ShowMessage("Configuration must be saved before being exported", MessageButtons::Ok);
    return;
  }
  auto file = ExportTextFile::Create(ExportFilePath(current_path_));
  if (!file) return;
  file->Append(ExportHeader(current_path_, fields_.ConfigVersion, fields_.Information));
  CompareWithFile(CompareMode::Export, &*file);
}
