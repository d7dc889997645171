/*
 * Keeps the application settings as one JSON object in impostazioni.json inside the config folder,
 * with no cache: every getter reloads the whole file, and every setter reloads it, changes one key
 * and rewrites it, so other keys written meanwhile are kept. Text settings fall back to a default
 * when absent, empty or not a string. The numeric version limit is stored as decimal text and read
 * back through the same text path.
 */
#include "sessions/impostazioni.h"

namespace ormeggio {

std::string FILE_IMPOSTAZIONI() { return CARTELLA_CONFIG() + "/impostazioni.json"; }

Json carica_impostazioni() {
    auto j = leggi_json(FILE_IMPOSTAZIONI());
    // An empty result or a top-level value that is not an object both become an empty object, so
    // callers can always look up keys without checking the type.
    if (j && j->is_object()) return *j;
    return Json::object();
}

void salva_impostazioni(const Json& impostazioni) { scrivi_json(FILE_IMPOSTAZIONI(), impostazioni); }

namespace {

// Vuoto, null, false, 0 contano come assenti; un altro tipo non vuoto (solo a mano)
// non è un percorso valido e vale come assente.
std::string leggi_testo(const char* chiave, const std::string& predefinito) {
    Json imp = carica_impostazioni();
    auto it = imp.find(chiave);
    if (it != imp.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
    return predefinito;
}

void scrivi_testo(const char* chiave, const std::string& valore) {
    Json imp = carica_impostazioni();
    // Whatever type the key held before, even one edited by hand, is replaced by a string.
    imp[chiave] = valore;
    salva_impostazioni(imp);
}

}  // namespace

std::string cartella_locale_predefinita() {
    return leggi_testo("cartella_locale_predefinita", cartella_home());
}
void imposta_cartella_locale_predefinita(const std::string& p) {
    scrivi_testo("cartella_locale_predefinita", p);
}
std::string percorso_remoto_predefinito() {
    return leggi_testo("percorso_remoto_predefinito", PERCORSO_REMOTO_PREDEFINITO);
}
void imposta_percorso_remoto_predefinito(const std::string& p) {
    scrivi_testo("percorso_remoto_predefinito", p);
}
std::string leggi_impostazione(const char* chiave, const std::string& predefinito) {
    return leggi_testo(chiave, predefinito);
}
void scrivi_impostazione(const char* chiave, const std::string& valore) {
    scrivi_testo(chiave, valore);
}
std::string lingua() { return leggi_testo("lingua", "it"); }
void imposta_lingua(const std::string& c) { scrivi_testo("lingua", c); }
uint64_t mib_versioni_tenute() {
    const std::string s = leggi_testo("mib_versioni_tenute", "");
    // Only plain digit strings of at most 12 characters pass, so std::stoull can neither throw nor
    // overflow: "-5", "1e3" or "2048 " give 1024, while "0" passes and means no versions are kept.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 12)
        return MIB_VERSIONI_PREDEFINITI;
    return std::stoull(s);
}
void imposta_mib_versioni_tenute(uint64_t mib) {
    scrivi_testo("mib_versioni_tenute", std::to_string(mib));
}

}  // namespace ormeggio
