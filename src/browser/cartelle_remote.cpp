/*
 * Prepares the remote directories for an upload. It builds one deduplicated chain holding every
 * requested directory and all of its ancestors, sends that chain to the agent in a single cartelle
 * request, and maps each level's outcome back to the requested directories that pass through it.
 * The attribute helpers take owner, group and octal mode from the parent directory and mask the
 * mode for a new file or subdirectory.
 */
#include "browser/cartelle_remote.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include "base/i18n.h"
#include "base/utf8.h"

namespace ormeggio::caricamento {

std::optional<Attributi> attributi_derivati(const std::optional<Attributi>& cartella,
                                            unsigned maschera) {
    // A missing parent or an empty mode gives no attributes, so nothing is imposed on the new
    // entry.
    if (!cartella || cartella->modo.empty()) return std::nullopt;
    unsigned modo = 0;
    for (char c : cartella->modo) {
        // Any character that is not an octal digit gives up on the whole mode and does not produce
        // a partial value.
        if (c < '0' || c > '7') return std::nullopt;
        modo = modo * 8 + static_cast<unsigned>(c - '0');
    }
    char buf[16];
    // Worked example: a parent with "2775" and the file mask 0664 gives "664", and with the
    // directory mask 07775 it stays "2775". The %03o format keeps at least three digits.
    std::snprintf(buf, sizeof buf, "%03o", modo & maschera);
    Attributi r = *cartella;
    r.modo = buf;
    return r;
}

std::optional<Attributi> _attributi_per_file_nuovo(Remoto& r, const std::string& cartella_remota) {
    return attributi_derivati(r.attributi_di(cartella_remota), _MASCHERA_FILE_NUOVO);
}

std::optional<Attributi> _attributi_per_cartella_nuova(Remoto& r,
                                                       const std::string& cartella_genitore) {
    return attributi_derivati(r.attributi_di(cartella_genitore), _MASCHERA_CARTELLA_NUOVA);
}

namespace {

// Ogni cartella con tutti i suoi genitori, ciascuno una volta, i genitori prima;
// per ogni cartella chiesta i posti dei suoi livelli nella catena.
struct Catena {
    std::vector<std::string> livelli;
    std::vector<std::vector<size_t>> passi_di;
};

Catena catena_di(const std::vector<std::string>& cartelle) {
    Catena c{{}, std::vector<std::vector<size_t>>(cartelle.size())};
    std::map<std::string, size_t> posto;
    for (size_t i = 0; i < cartelle.size(); ++i) {
        std::string p = cartelle[i];
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (p.empty() || p == "/" || p == ".") continue;
        // Starting past a leading slash keeps "" out of the levels. For example, {"/a/b", "/a/c"}
        // gives levels ["/a", "/a/b", "/a/c"] and steps [[0,1],[0,2]].
        for (size_t k = p.front() == '/' ? 1 : 0;; ++k) {
            k = p.find('/', k);
            const std::string parte = p.substr(0, k);
            auto [it, nuovo] = posto.emplace(parte, c.livelli.size());
            if (nuovo) c.livelli.push_back(parte);
            c.passi_di[i].push_back(it->second);
            if (k == std::string::npos) break;
        }
    }
    return c;
}

// L'errore di un livello dal suo esito; assente se la cartella c'è (o è nata ora).
std::optional<std::string> errore_livello(const EsitoVoce& e, const std::string& percorso) {
    const std::string mostrato = utf8_valido(percorso);
    switch (e.passo) {
        case Passo::esiste:
        case Passo::creata: return std::nullopt;
        case Passo::non_cartella:
            return t("{percorso} esiste ed e' un file, non una cartella", {{"percorso", mostrato}});
        case Passo::errore:
            return t("Creazione della cartella {percorso} non riuscita: {e}",
                     {{"percorso", mostrato}, {"e", testo_per_utente(e.testo)}});
        case Passo::attributi:
            return t("attributi non applicati") + ": " + mostrato + ": " + testo_per_utente(e.testo);
        default:
            return t("Non riesco a sapere se {percorso} esiste: {e}",
                     {{"percorso", mostrato},
                      {"e", e.passo == Passo::sconosciuto ? t("esito mancante")
                                                           : testo_per_utente(e.testo)}});
    }
}

}  // namespace

std::vector<std::optional<std::string>> _assicura_cartelle(Trasferimenti& tr,
                                                          const std::vector<std::string>& cartelle,
                                                          std::vector<std::string>* create) {
    std::vector<std::optional<std::string>> errori(cartelle.size());
    const Catena catena = catena_di(cartelle);
    // With no levels, no request is sent and every result stays absent.
    if (catena.livelli.empty()) return errori;
    auto esito = tr.remoto->operazioni().cartelle(catena.livelli);
    std::vector<std::optional<std::string>> di_passo(catena.livelli.size());
    for (size_t k = 0; k < catena.livelli.size(); ++k) {
        // If the whole request failed, every level carries the same failure text.
        if (esito.guasto) {
            di_passo[k] = t("Non riesco a sapere se {percorso} esiste: {e}",
                            {{"percorso", utf8_valido(catena.livelli[k])}, {"e", *esito.guasto}});
            continue;
        }
        di_passo[k] = errore_livello(esito.voci[k], catena.livelli[k]);
        // Levels come in chain order, so create receives parents before their children.
        if (esito.voci[k].passo == Passo::creata && create) create->push_back(catena.livelli[k]);
    }
    // Una cartella fallisce con il primo dei suoi livelli che è fallito.
    for (size_t i = 0; i < cartelle.size(); ++i)
        for (size_t k : catena.passi_di[i])
            if (di_passo[k]) {
                errori[i] = di_passo[k];
                break;
            }
    return errori;
}

void _assicura_cartella_remota(Trasferimenti& tr, const std::string& percorso) {
    _assicura_cartelle_remote(tr, {percorso});
}

void _assicura_cartelle_remote(Trasferimenti& tr, const std::vector<std::string>& percorsi) {
    for (auto& e : _assicura_cartelle(tr, percorsi))
        if (e) throw std::runtime_error(*e);
}

}  // namespace ormeggio::caricamento
