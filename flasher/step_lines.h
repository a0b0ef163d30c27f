// What the program says while it fetches the catalogue and the image, before the flashing tool
// starts: a line for each step, a line when a transfer has waited a while, and the image
// check's verdict. No I/O here.
#pragma once

#include "http_client.h"
#include "image_check.h"

#include <QString>

// The host of `url` as the program's lines name it; "the server" when it has none.
QString host_named(const QString& url);

// The lines of the steps, each naming the host of its address.
QString catalogue_fetch_line(const QString& url);
QString image_download_line(const QString& url);
// When the image's reply announces its length.
QString image_length_line(qint64 bytes);
// When a transfer has received nothing for a while: what it waits for, and how long it still
// waits before it gives up.
QString quiet_line(const QuietSpell& spell);
// The image check's verdict on an image it let through.
QString image_verdict_line(qint64 bytes, const ImageTarget& target);
