/*
 * Keeps transfer state that must be shared or survive the program: an in-process set of temporary
 * names in use, and a persisted record of per-key pending (local, remote) pairs plus interrupted
 * job keys. Every read-modify-write of the record runs under mx_da_verificare: leggi_sospesi
 * merges the file with any unsaved in-memory copy, the caller edits it, and scrivi_sospesi writes
 * it back. It also finds or creates the private remote temporary folder, clears leftovers there on
 * first use, and builds unique temporary names.
 */
#include "browser/trasferimenti.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <map>
#include <set>
#include <utility>
#include <stdexcept>
#include <vector>

#include "base/esadecimale.h"
#include "base/i18n.h"
#include "sessions/file_json.h"

namespace ormeggio {

namespace {

// Guards only nomi_in_uso; the persisted record has its own mutex.
std::mutex mx_in_uso;
// Names this process still needs in the remote temporary folder; _togli_rimasti never removes
// them.
std::set<std::string>& nomi_in_uso() {
    static std::set<std::string> s;
    return s;
}

// I file in sospeso e i lavori interrotti restano anche dopo la fine del programma
// (un computer spento a metà caricamento): stanno in un file della configurazione,
// letto e riscritto a ogni cambio. I percorsi vanno in esadecimale: sono byte, non
// sempre UTF-8. Se il file non si può scrivere restano in memoria, per questa esecuzione.
std::mutex mx_da_verificare;
using Coppie = std::vector<std::pair<std::string, std::string>>;
struct Sospesi {
    std::map<std::string, Coppie> file;
    std::set<std::string> interrotti;
};
Sospesi& non_scritti() {
    static Sospesi s;
    return s;
}

// The caller holds mx_da_verificare. Starts from the unsaved in-memory copy, so a failed write is
// not lost while the program runs.
Sospesi leggi_sospesi() {
    Sospesi s = non_scritti();
    auto j = leggi_json(Trasferimenti::FILE_DA_VERIFICARE());
    if (!j || !j->is_object()) return s;
    try {
        if (auto it = j->find("file"); it != j->end() && it->is_object())
            for (const auto& [chiave, coppie] : it->items())
                for (const auto& c : coppie) {
                    auto k = da_esadecimale(chiave);
                    auto locale = da_esadecimale(c.at(0).get<std::string>());
                    auto remoto = da_esadecimale(c.at(1).get<std::string>());
                    // An entry whose key or path does not decode from hex is skipped on its own;
                    // the rest are kept.
                    if (!k || !locale || !remoto) continue;
                    std::pair<std::string, std::string> p{std::move(*locale), std::move(*remoto)};
                    auto& v = s.file[*k];
                    // The same pair from memory and from the file is kept once.
                    if (std::find(v.begin(), v.end(), p) == v.end()) v.push_back(std::move(p));
                }
        if (auto it = j->find("interrotti"); it != j->end() && it->is_array())
            for (const auto& k : *it)
                if (auto chiave = da_esadecimale(k.get<std::string>())) s.interrotti.insert(*chiave);
    } catch (const std::exception&) {
        // Un file rovinato non ferma nulla: quello che se ne legge basta.
    }
    return s;
}

void scrivi_sospesi(const Sospesi& s) {
    // Saved first in memory; cleared only once the file write or removal has gone through.
    non_scritti() = s;
    try {
        // Nothing left to keep: the file is removed instead of holding an empty record.
        if (s.file.empty() && s.interrotti.empty()) {
            ::unlink(Trasferimenti::FILE_DA_VERIFICARE().c_str());
            non_scritti() = {};
            return;
        }
        Json j = {{"file", Json::object()}, {"interrotti", Json::array()}};
        for (const auto& [chiave, coppie] : s.file) {
            Json v = Json::array();
            for (const auto& [locale, remoto] : coppie) v.push_back({esadecimale(locale), esadecimale(remoto)});
            j["file"][esadecimale(chiave)] = std::move(v);
        }
        for (const auto& k : s.interrotti) j["interrotti"].push_back(esadecimale(k));
        crea_cartella_config();
        scrivi_privato(Trasferimenti::FILE_DA_VERIFICARE(), testo_json(j));
        non_scritti() = {};
    } catch (const std::exception&) {
        // Restano in memoria: la prossima connessione di questa esecuzione li verifica.
    }
}

}  // namespace

std::string Trasferimenti::FILE_DA_VERIFICARE() { return CARTELLA_CONFIG() + "/da-verificare.json"; }

// Adds only coppie[i] for each index in quali, without duplicates; an empty quali creates no entry
// but still rewrites the record.
void Trasferimenti::da_verificare(const std::string& chiave,
                                  const std::vector<std::pair<std::string, std::string>>& coppie,
                                  const std::vector<size_t>& quali) {
    std::lock_guard b(mx_da_verificare);
    Sospesi s = leggi_sospesi();
    for (size_t i : quali) {
        auto& v = s.file[chiave];
        if (std::find(v.begin(), v.end(), coppie[i]) == v.end()) v.push_back(coppie[i]);
    }
    scrivi_sospesi(s);
}

// Consumes the key: the pairs are returned once and removed; an unknown key returns nothing and
// writes nothing.
std::vector<std::pair<std::string, std::string>> Trasferimenti::prendi_da_verificare(
    const std::string& chiave) {
    std::lock_guard b(mx_da_verificare);
    Sospesi s = leggi_sospesi();
    auto it = s.file.find(chiave);
    if (it == s.file.end()) return {};
    auto r = std::move(it->second);
    s.file.erase(it);
    scrivi_sospesi(s);
    return r;
}

void Trasferimenti::segna_interrotto(const std::string& chiave_lavoro) {
    std::lock_guard b(mx_da_verificare);
    Sospesi s = leggi_sospesi();
    // Already marked: nothing changes, so no rewrite.
    if (!s.interrotti.insert(chiave_lavoro).second) return;
    scrivi_sospesi(s);
}

bool Trasferimenti::era_interrotto(const std::string& chiave_lavoro) {
    std::lock_guard b(mx_da_verificare);
    Sospesi s = leggi_sospesi();
    // Consume-once: true the first time after segna_interrotto, then false.
    if (!s.interrotti.erase(chiave_lavoro)) return false;
    scrivi_sospesi(s);
    return true;
}

// Identifies the server by host fingerprint plus the resolved temporary folder; this may create
// that folder on first call.
std::string Trasferimenti::chiave_server() {
    if (!remoto->client) throw std::runtime_error(t("canale SFTP non aperto"));
    const std::string cartella = _cartella_temporanea();
    return remoto->client->impronta_host() + "|" + cartella;
}

void Trasferimenti::in_uso(const std::string& nome, bool si) {
    std::lock_guard b(mx_in_uso);
    if (si)
        nomi_in_uso().insert(nome);
    else
        nomi_in_uso().erase(nome);
}

// Removal is best effort: any listing or deletion error is ignored.
void Trasferimenti::_togli_rimasti(const std::string& cartella) {
    // This process's names carry its pid, as nome_temporaneo builds them.
    const std::string nostri = std::string(_PREFISSO_TEMPORANEO) + "-" + std::to_string(::getpid()) + "-";
    const auto adesso = static_cast<int64_t>(std::time(nullptr));
    try {
        std::vector<std::string> via;
        for (const auto& v : remoto->sftp->elenca(cartella)) {
            if (v.e_cartella()) continue;
            // A foreign name is removed only with a known modification time (non-zero) older than
            // ETA_MASSIMA_ALTRUI seconds.
            if (v.nome.rfind(nostri, 0) != 0) {
                // Di un'altra esecuzione del programma (o di un altro computer dello
                // stesso utente): nessun lavoro dura tanto, chi lo scriveva non c'è più.
                if (v.nome.rfind(".ormeggio-", 0) == 0 && v.modificato > 0 &&
                    adesso - v.modificato > ETA_MASSIMA_ALTRUI)
                    via.push_back(cartella + "/" + v.nome);
                continue;
            }
            // Locked per entry, so a name marked in use concurrently is checked against the
            // current set.
            std::lock_guard b(mx_in_uso);
            if (!nomi_in_uso().count(v.nome)) via.push_back(cartella + "/" + v.nome);
        }
        if (!via.empty()) remoto->sftp->rimuovi_molti(via);
    } catch (...) {
    }
}

std::string Trasferimenti::_cartella_temporanea() {
    // Cached after the first success; later calls do no remote work.
    if (auto nota = _cartella_tmp_remota.load()) return *nota;
    if (!remoto->sftp) throw std::runtime_error(t("canale SFTP non aperto"));
    const std::string cartella = remoto->sftp->normalizza(".") + "/" + _PREFISSO_TEMPORANEO;
    bool c_e = false;
    try {
        remoto->sftp->lstat(cartella);
        c_e = true;
    } catch (...) {
    }
    // A failed creation propagates; a failed chmod of an existing folder is ignored.
    if (!c_e) {
        remoto->sftp->crea_cartella(cartella, 0700);
    } else {
        try {
            remoto->sftp->chmod(cartella, 0700);
        } catch (...) {
        }
    }
    // Stored before cleanup, so a cleanup failure never undoes the cached folder.
    _cartella_tmp_remota.store(std::make_shared<const std::string>(cartella));
    _togli_rimasti(cartella);
    return cartella;
}

void Trasferimenti::_togli_temporaneo_in_home(const std::string& percorso) {
    try {
        if (remoto->sftp) remoto->sftp->rimuovi(percorso);
    } catch (...) {
    }
}

// The pid and a process-wide atomic counter make names unique among this program's runs, and the
// pid lets cleanup recognise its own.
std::string Trasferimenti::nome_temporaneo(const std::string& prefisso, const std::string& nome) {
    static std::atomic<unsigned long> contatore{0};
    std::string testa = prefisso + "-" + std::to_string(::getpid()) + "-" +
                        std::to_string(++contatore) + "-";
    std::string coda = nome;
    // Keeps the end of the name so the whole fits 255 bytes: with a 30-byte head and a 300-byte
    // name, the last 225 bytes stay.
    if (testa.size() + coda.size() > 255) coda = coda.substr(coda.size() - (255 - testa.size()));
    return testa + coda;
}

}  // namespace ormeggio
