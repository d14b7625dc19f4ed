#include "platform/SingleInstance.h"

TSingleInstanceGuard::TSingleInstanceGuard(QByteArray name) : Name(std::move(name)) {}
TSingleInstanceGuard::~TSingleInstanceGuard() { Release(); }
TSingleInstanceGuard::TResult TSingleInstanceGuard::Acquire() { return TResult::Created; }
void TSingleInstanceGuard::Release() {}
