#include "PortNote.h"

#include "link/NetPortName.h"

std::string_view PortNoteKindName(TPortNoteKind kind) {
    switch (kind) {
    case TPortNoteKind::Gone:
        return "gone";
    case TPortNoteKind::Directory:
        return "directory";
    case TPortNoteKind::NotASerialLine:
        return "not-a-serial-line";
    case TPortNoteKind::Held:
        return "held";
    case TPortNoteKind::Refused:
        return "refused";
    case TPortNoteKind::ListeningFailed:
        return "listening-failed";
    case TPortNoteKind::PortListUnreadable:
        return "port-list-unreadable";
    }
    return "other";
}

std::string TPortNote::Holder() const {
    return Kind == TPortNoteKind::Held && Error ? Error->Detail() : std::string();
}

TPortNote OpenRefusedNote(const std::string& port, const EComPort& error) {
    // A device server that turns a connection away is not "held by another program" here: it
    // may serve another client, or not let this machine in (its hint says which).
    const bool held = error.Kind() == TPortErrorKind::Busy && !IsNetworkPortName(port);
    return {held ? TPortNoteKind::Held : TPortNoteKind::Refused, port, error};
}
