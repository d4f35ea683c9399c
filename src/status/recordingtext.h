#pragma once

#include <QString>

// The texts of an open recording, on the status page and in the window.

// Time since it started as a clock shows it: "0:07", "12:34", "1:02:03"; a dash below zero.
QString elapsedText(qint64 ms);
// A size for people: "812 B", "3.4 KiB", "12.0 MiB", "1.21 GiB"; a dash below zero.
QString byteSizeText(qint64 bytes);
// Whose recording it is: its group, or "remote control" for the one the remote control
// started (it belongs to no group).
QString recordingOwnerText(const QString& appId);
