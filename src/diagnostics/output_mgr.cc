#include "kep/output_mgr.h"

#include "diagnostics/output_mgr_impl.h"

Kep_OutputMgr::Kep_OutputMgr(const char* fileName) : mImpl(new Kep_OutputMgrImpl(fileName)) {}

Kep_OutputMgr::~Kep_OutputMgr() { delete mImpl; }

void Kep_OutputMgr::log(const char* text) {
  if (mImpl) mImpl->log(text);
}

void Kep_OutputMgr::enable(bool on) {
  if (mImpl) mImpl->enable(on);
}

bool Kep_OutputMgr::isEnabled() const { return mImpl ? mImpl->isEnabled() : false; }

bool Kep_OutputMgr::isOpen() const { return mImpl ? mImpl->isOpen() : false; }
