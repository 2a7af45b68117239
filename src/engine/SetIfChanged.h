#pragma once

// Stores value into field and emits the owner's notify signal, only when the value differs.
template<typename Owner, typename T>
void setIfChanged(Owner *owner, T &field, const T &value, void (Owner::*changed)())
{
    if (field == value)
        return;
    field = value;
    emit (owner->*changed)();
}
