/*
 * Builds an object's component path by walking up its parent chain; a null object gives an empty
 * path.
 */
#include "app/ExceptionSafeApplication.h"

std::string ComponentPathOf(const QObject* object) {
    std::string path;
    for (const QObject* o = object; o && o != QCoreApplication::instance(); o = o->parent()) {
        const QString name = o->objectName();
        if (!name.isEmpty()) path += ">" + name.toStdString();
    }
    return path;
}
