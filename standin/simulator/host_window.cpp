#include "host_window.h"

#include "host_link_records.h"

namespace simstandin {

HostWindow::HostWindow(std::function<void(void* record)> on_record) : on_record_(std::move(on_record)) {}

HostWindow::~HostWindow() { Destroy(); }

bool HostWindow::Create() {
  if (window_) return true;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &HostWindow::Procedure;
  wc.hInstance = instance;
  wc.lpszClassName = kHostWindowClass;
  // A second window of the process reuses the class.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  // Top-level (no parent, not message-only) so that FindWindowW sees it;
  // never shown.
  // Under Wine the desktop every top-level window belongs to is kept by a
  // process of the prefix's own, which may be starting again after it went
  // idle; until it is there, creating a window fails with
  // ERROR_INVALID_WINDOW_HANDLE. Waited for, within a bound.
  const ULONGLONG give_up = GetTickCount64() + 30000;
  for (;;) {
    window_ = CreateWindowExW(0, kHostWindowClass, L"SimHost stand-in", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, 320, 200, nullptr, nullptr, instance, nullptr);
    if (window_ || GetLastError() != ERROR_INVALID_WINDOW_HANDLE || GetTickCount64() > give_up) break;
    Sleep(50);
  }
  if (!window_) return false;
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return true;
}

void HostWindow::Destroy() {
  if (!window_) return;
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
  window_ = nullptr;
  ServeMessages();
}

LRESULT CALLBACK HostWindow::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COMMAND && static_cast<std::uint64_t>(wparam) == kHostLinkCommand) {
    auto* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) {
      self->link_commands_.fetch_add(1);
      if (lparam != 0 && self->on_record_) self->on_record_(reinterpret_cast<void*>(lparam));
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void HostWindow::ServeMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void HostWindow::WaitServing(std::uint32_t ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    ServeMessages();
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

}  // namespace simstandin
