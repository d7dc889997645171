/*
 * Uploads local files and folders to the server and checks uploaded copies against local SHA-256
 * hashes. carica_selezione and carica_relativi first decide everything on the local disk:
 * exclusions, what may be read, and which folders are needed. They then prepare all destination
 * folders in one pass with _assicura_cartelle and send every file together through
 * _carica_file_molti. While the files are sent, con_lavoro can describe a versions job on the
 * server in parallel. gia_al_posto and all_apertura settle uploads left pending by comparing
 * remote size and hash with the local file.
 */
#include "browser/caricamento.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "base/descrittore.h"
#include "base/i18n.h"
#include "base/impronte.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "browser/annullamento.h"
#include "browser/collocazione.h"
#include "browser/invio_privato.h"
#include "compare/esclusioni.h"
#include "remote/comandi_raggruppati.h"
#include "sessions/ssh_modulo.h"

namespace ormeggio::caricamento {

namespace fs = std::filesystem;

namespace {

// Read block size for hashing local files: 1 MiB.
constexpr size_t BLOCCO_IMPRONTA = 1048576;

}  // namespace

std::string _impronta_locale(const std::string& percorso_locale) {
    // The file is opened non-blocking so that opening a FIFO cannot hang; blocking mode is
    // restored only after fstat confirms a regular file.
    Descrittore f(::open(percorso_locale.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f.aperto()) throw std::system_error(errno, std::system_category(), percorso_locale);
    struct stat st {};
    // A failed fstat and a non-regular file produce the same message.
    if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error(percorso_locale + ": " + t("non è un file regolare"));
    ::fcntl(f.fd(), F_SETFL, ::fcntl(f.fd(), F_GETFL) & ~O_NONBLOCK);
    try {
        return impronta_fd(libcrypto(), Algoritmo::sha256, f.fd(), BLOCCO_IMPRONTA);
    } catch (const std::system_error& e) {
        // Rethrows with the same error code but with the local path as context.
        throw std::system_error(e.code(), percorso_locale);
    }
}

// Returns nullopt when the hashes match, otherwise a message. Only the first 12 characters of each
// hash are shown in it. A local hashing failure is also reported as a message, not thrown.
std::optional<std::string> _confronta_impronte(const std::string& percorso_locale,
                                               const std::string& trovata) {
    std::string attesa;
    try {
        attesa = _impronta_locale(percorso_locale);
    } catch (const std::exception& e) {
        return t("verifica non riuscita") + ": " + utf8_valido(e.what());
    }
    // This is an exact string comparison, so the remote hash must use the same text form as
    // impronta_fd.
    if (trovata == attesa) return std::nullopt;
    return t("il file sul server non corrisponde a quello locale (atteso {atteso}, trovato "
             "{trovato})",
             {{"atteso", attesa.substr(0, 12)}, {"trovato", trovata.substr(0, 12)}});
}

std::optional<std::string> _verifica_impronta(Remoto& r, const std::string& percorso_locale,
                                              const std::string& percorso_remoto) {
    auto [trovata, errore] = r.impronta(percorso_remoto);
    // If the server cannot produce a hash, the result is a failed verification, and the local file
    // is not read.
    if (errore) return t("verifica non riuscita") + ": " + *errore;
    return _confronta_impronte(percorso_locale, *trovata);
}

// 1. e 2. gli attributi delle destinazioni e l'invio nella cartella privata,
// insieme (invio_privato.h); 3. ogni file al suo posto attraverso l'agente
// (collocazione.h); 4. le copie private rimaste.
std::vector<Esito> _carica_file_molti(
    Trasferimenti& tr, const std::vector<std::pair<std::string, std::string>>& coppie,
    const std::vector<std::optional<Atteso>>& attesi, const std::string& versioni,
    Lavoro* lavoro) {
    // An empty list returns at once, without building a CaricoMolti.
    if (coppie.empty()) return {};
    CaricoMolti carico(tr, coppie, lavoro);
    attributi_e_invio(carico);
    colloca_tutti(carico, attesi, versioni);
    togli_resti(carico);
    return std::move(carico.esiti);
}

// Gives one tri-state result per pair. nullopt means unknown: the grouped command failed, or the
// local file could not be hashed. false means absent, not a plain file, or a different size or
// hash. true means the remote file is identical.
std::vector<std::optional<bool>> gia_al_posto(
    Trasferimenti& tr, const std::vector<std::pair<std::string, std::string>>& coppie) {
    std::vector<std::optional<bool>> r(coppie.size());
    if (coppie.empty()) return r;
    std::vector<std::string> passi;
    for (const auto& [locale, remoto] : coppie)
        passi.push_back("[ -f " + q(remoto) + " ] && [ ! -L " + q(remoto) + " ] && stat -c %s -- " +
                        q(remoto) + " && sha256sum -- " + q(remoto));
    // All checks go in one grouped run, and esiti is indexed like passi.
    auto esiti = esegui_raggruppati(*tr.remoto, passi, "", std::string("verifica"));
    for (size_t i = 0; i < coppie.size(); ++i) {
        const auto& e = esiti[i];
        if (e.errore) continue;  // non si sa
        r[i] = false;
        if (e.codice != 0) continue;  // non c'è, o non è un file
        unsigned long long misura = 0;
        char impronta[65] = {};
        // The space in the format also skips the newline after the size. For output such as
        // "1024\n<64 hex> path", misura becomes 1024 and impronta the digest; anything unparsable
        // stays false.
        if (std::sscanf(e.uscita.c_str(), "%llu %64[0-9a-f]", &misura, impronta) != 2) continue;
        std::error_code ec;
        // Sizes are compared before hashing so the local file is read only when sizes agree. A
        // missing local file sets ec and also leaves false.
        if (fs::file_size(coppie[i].first, ec) != misura || ec) continue;
        try {
            r[i] = _impronta_locale(coppie[i].first) == impronta;
        } catch (...) {
            // A local read failure turns a known answer back into unknown.
            r[i].reset();
        }
    }
    return r;
}

// Returns (second element of each pending pair, whether it is in place) for the pending uploads of
// this server. Without an open client and SFTP session, or without a server key, it returns
// nothing.
std::vector<std::pair<std::string, bool>> all_apertura(Trasferimenti& tr) {
    if (!tr.remoto->client || !tr.remoto->sftp) return {};
    std::string chiave;
    try {
        chiave = tr.chiave_server();
    } catch (...) {
        return {};
    }
    auto sospesi = Trasferimenti::prendi_da_verificare(chiave);
    std::vector<std::pair<std::string, bool>> r;
    if (sospesi.empty()) return r;
    auto al_posto = gia_al_posto(tr, sospesi);
    // Chi non si è potuto guardare resta in sospeso per la prossima volta.
    std::vector<size_t> ancora;
    for (size_t i = 0; i < sospesi.size(); ++i) {
        if (al_posto[i])
            r.emplace_back(sospesi[i].second, *al_posto[i]);
        else
            ancora.push_back(i);
    }
    // Entries whose state stayed unknown are handed back by index, together with the whole pending
    // list.
    if (!ancora.empty()) Trasferimenti::da_verificare(chiave, sospesi, ancora);
    return r;
}

Esito _carica_file(Trasferimenti& tr, const std::string& percorso_locale,
                   const std::string& percorso_remoto) {
    // Single-file form with default expectations and no versions or job.
    return _carica_file_molti(tr, {{percorso_locale, percorso_remoto}}).front();
}

namespace {

// Che cosa si legge per caricare un file trovato in locale: un file regolare, o il
// file regolare a cui porta un collegamento dell'utente stesso che resta dentro la
// selezione (radice, già risolta; vuota: il collegamento è stato scelto da solo).
// Altrimenti il motivo: in una cartella condivisa un altro utente può mettere un
// collegamento alla chiave di chi carica, e una FIFO o /dev/zero non finiscono mai.
std::string errore_sistema(const std::string& percorso, int codice) {
    // The path is made valid UTF-8 before being joined with the system error text.
    return utf8_valido(percorso) + ": " + std::strerror(codice);
}

}  // namespace

// Returns either (path to actually read, nullopt) or (empty, reason). lstat inspects the link
// itself rather than its target.
std::pair<std::string, std::optional<std::string>> _da_leggere(const std::string& percorso,
                                                               const std::string& radice) {
    struct stat st {};
    if (::lstat(percorso.c_str(), &st) != 0) return {"", errore_sistema(percorso, errno)};
    if (S_ISREG(st.st_mode)) return {percorso, std::nullopt};
    // FIFOs, devices, sockets and directories are refused here.
    if (!S_ISLNK(st.st_mode)) return {"", t("non è un file regolare")};
    // Only links owned by the effective user are followed.
    if (st.st_uid != ::geteuid())
        return {"", t("collegamento di un altro utente: non caricato")};
    // realpath resolves the whole chain of links to an absolute path.
    char* reale = ::realpath(percorso.c_str(), nullptr);
    if (!reale) return {"", errore_sistema(percorso, errno)};
    const std::string destinazione(reale);
    std::free(reale);
    // The target must lie strictly below radice. With radice /home/u/foto, the target
    // /home/u/foto2/x is refused because it does not start with "/home/u/foto/".
    if (!radice.empty() && destinazione.rfind(radice + "/", 0) != 0)
        return {"", t("il collegamento porta fuori dalla selezione ({destinazione}): non caricato",
                      {{"destinazione", utf8_valido(destinazione)}})};
    // stat checks the final target, which must again be a regular file.
    if (::stat(destinazione.c_str(), &st) != 0) return {"", errore_sistema(destinazione, errno)};
    if (!S_ISREG(st.st_mode)) return {"", t("non è un file regolare")};
    return {destinazione, std::nullopt};
}

namespace {

Esito errore_record(const std::string& remoto, const std::string& motivo) {
    Esito e;
    e.percorso = utf8_valido(remoto);
    e.stato = "errore";
    e.errore = motivo;
    return e;
}

}  // namespace

namespace {

// Il lavoro in cui tenere le voci che il caricamento sostituisce (nome scelto qui,
// in lavoro), descritto sul server mentre i file partono: nessuna attesa in più.
// Una descrizione che non riesce non ferma niente (le versioni si tengono lo
// stesso); un lavoro che non si può aprire ferma i file nei passi dell'agente.
template <class Carica>
void con_lavoro(Trasferimenti& tr, const std::string& dove, size_t file,
                const std::vector<std::string>& create, std::string* lavoro, Carica carica) {
    // Without a place for the job name, or with nothing to send or create, the name is cleared and
    // the upload runs directly. Otherwise a new name is chosen, and the description and the upload
    // run as two concurrent tasks: task 0 describes and task 1 uploads.
    if (!lavoro || (file == 0 && create.empty())) {
        if (lavoro) lavoro->clear();
        carica();
        return;
    }
    *lavoro = annullamento::nome_lavoro_nuovo();
    const std::string descrizione =
        t("{n} file in {dove}", {{"n", std::to_string(file)}, {"dove", utf8_valido(dove)}});
    in_parallelo(2, 2, [&](size_t k) {
        if (k == 0)
            annullamento::descrivi_lavoro(*tr.remoto, *lavoro, descrizione, create);
        else
            carica();
    });
}

// Ciò che un elemento selezionato chiede al server, deciso sul disco locale: le
// cartelle (la destinazione, o la base e le sue sottocartelle, dall'alto), i file
// da caricare, e gli esiti già decisi (esclusi, file che non si mandano) al loro
// posto nell'ordine.
struct PianoElemento {
    // Remote folders to prepare, the destination itself or the base and its subfolders, with
    // parents before children.
    std::vector<std::string> cartelle;
    // Pairs of (local path to read, remote path).
    std::vector<std::pair<std::string, std::string>> file;
    std::vector<std::pair<bool, size_t>> ordine;  // (già deciso, indice in fatti o file)
    // Records decided without sending anything: excluded files or files refused by _da_leggere.
    std::vector<Esito> fatti;
};

// Appends a decided record and its place in the order.
void gia_deciso(PianoElemento& piano, Esito e) {
    piano.ordine.emplace_back(true, piano.fatti.size());
    piano.fatti.push_back(std::move(e));
}

Esito escluso_record(const std::string& remoto) {
    Esito e;
    e.percorso = utf8_valido(remoto);
    e.stato = "escluso";
    return e;
}

// Eccezione se una cartella locale non si legge.
PianoElemento pianifica(const std::string& percorso_locale, const std::string& destinazione_remota,
                        const Modelli& esclusioni) {
    // Trailing slashes are trimmed except for a lone "/", so "/a/b/" yields the name "b".
    std::string locale = percorso_locale;
    while (locale.size() > 1 && locale.back() == '/') locale.pop_back();
    const std::string nome = ultimo_componente(locale);
    PianoElemento piano;
    std::error_code ec;
    // Anything that is not a directory, including a path that cannot be inspected, is handled as a
    // single file whose only folder is the destination.
    if (!fs::is_directory(locale, ec)) {
        piano.cartelle.push_back(destinazione_remota);
        const std::string remoto = unisci(destinazione_remota, nome);
        if (escluso(nome, esclusioni)) {
            gia_deciso(piano, escluso_record(remoto));
        } else if (auto [leggere, motivo] = _da_leggere(locale, ""); motivo) {
            gia_deciso(piano, errore_record(remoto, *motivo));
        } else {
            // Index 0, because a single-file plan has exactly one file.
            piano.ordine.emplace_back(false, 0);
            piano.file.emplace_back(leggere, remoto);
        }
        return piano;
    }
    // Links inside the folder must resolve below this real path; if realpath fails, the path is
    // used as given.
    char* reale = ::realpath(locale.c_str(), nullptr);
    const std::string radice = reale ? reale : locale;
    std::free(reale);

    const std::string base_remota = unisci(destinazione_remota, nome);
    piano.cartelle.push_back(base_remota);
    // Dall'alto: ogni cartella prima del suo contenuto; i collegamenti a cartelle
    // non si seguono e non si creano.
    std::vector<std::string> da_visitare{""};
    // The front of the list is the next folder to visit.
    while (!da_visitare.empty()) {
        const std::string relativo = da_visitare.front();
        da_visitare.erase(da_visitare.begin());
        const std::string cartella_locale = relativo.empty() ? locale : locale + "/" + relativo;
        const std::string cartella_remota =
            relativo.empty() ? base_remota : base_remota + "/" + relativo;
        if (!relativo.empty()) piano.cartelle.push_back(cartella_remota);
        std::vector<std::string> sotto;
        // An unreadable folder throws, which fails the whole element in carica_selezione.
        fs::directory_iterator it(cartella_locale, ec);
        if (ec) throw std::system_error(ec, cartella_locale);
        for (const auto& voce : it) {
            const std::string nome_voce = voce.path().filename().string();
            std::error_code e2;
            const bool collegamento = voce.is_symlink(e2);
            // is_directory follows links, so a link to a folder is skipped without being created.
            // A link to a file falls through to _da_leggere.
            if (voce.is_directory(e2)) {
                if (!collegamento) sotto.push_back(relativo.empty() ? nome_voce : relativo + "/" + nome_voce);
                continue;
            }
            // The exclusion path starts with the selected name, so nome "foto", folder "viaggi"
            // and entry "a.jpg" give "foto/viaggi/a.jpg"; any doubled slash is reduced to one.
            std::string rel_dest = nome + "/" + (relativo.empty() ? "" : relativo + "/") + nome_voce;
            for (size_t k; (k = rel_dest.find("//")) != std::string::npos;) rel_dest.erase(k, 1);
            const std::string remoto = cartella_remota + "/" + nome_voce;
            if (escluso(rel_dest, esclusioni)) {
                gia_deciso(piano, escluso_record(remoto));
            } else if (auto [leggere, motivo] = _da_leggere(voce.path().string(), radice); motivo) {
                gia_deciso(piano, errore_record(remoto, *motivo));
            } else {
                piano.ordine.emplace_back(false, piano.file.size());
                piano.file.emplace_back(leggere, remoto);
            }
        }
        // In profondità come un cammino dall'alto: i figli subito dopo il genitore.
        da_visitare.insert(da_visitare.begin(), sotto.begin(), sotto.end());
    }
    return piano;
}

}  // namespace

std::vector<std::variant<std::vector<Esito>, std::string>> carica_selezione(
    Trasferimenti& tr, const std::vector<std::string>& selezionati,
    const std::string& destinazione_remota, const Modelli& esclusioni, std::string* versioni,
    Lavoro* lavoro, const std::map<std::string, Atteso>* attesi) {
    // Each result holds either the element's records or one message that fails the whole element.
    std::vector<std::variant<std::vector<Esito>, std::string>> risultati(selezionati.size());
    std::vector<std::optional<PianoElemento>> piani(selezionati.size());
    for (size_t i = 0; i < selezionati.size(); ++i) {
        try {
            // A planning failure leaves piani[i] empty, with its message already set.
            piani[i] = pianifica(selezionati[i], destinazione_remota, esclusioni);
        } catch (const std::exception& e) {
            risultati[i] = utf8_valido(e.what());
        }
    }
    // Le cartelle di tutta la selezione in un passaggio; un elemento con una
    // cartella che non si prepara fallisce intero, con quel messaggio.
    std::vector<std::string> cartelle;
    for (const auto& p : piani)
        if (p) cartelle.insert(cartelle.end(), p->cartelle.begin(), p->cartelle.end());
    std::vector<std::string> create;
    // errori runs parallel to cartelle. The loop below walks the same concatenation with k, so
    // each element's folders are matched in order. Folders shared by several elements appear once
    // per element.
    auto errori = _assicura_cartelle(tr, cartelle, &create);
    size_t quanti = 0;
    for (const auto& p : piani)
        if (p) quanti += p->file.size();
    std::vector<std::pair<std::string, std::string>> tutti;
    std::vector<size_t> inizio(selezionati.size(), 0);
    for (size_t i = 0, k = 0; i < selezionati.size(); ++i) {
        if (!piani[i]) continue;
        for (size_t c = 0; c < piani[i]->cartelle.size(); ++c, ++k)
            if (errori[k] && !std::holds_alternative<std::string>(risultati[i]))
                risultati[i] = *errori[k];
        if (std::holds_alternative<std::string>(risultati[i])) continue;
        // Offset of this element's files in tutti, used later to find their results in caricati.
        inizio[i] = tutti.size();
        tutti.insert(tutti.end(), piani[i]->file.begin(), piani[i]->file.end());
    }
    // I file di tutta la selezione insieme.
    std::vector<std::optional<Atteso>> da_trovare;
    if (attesi) {
        da_trovare.resize(tutti.size());
        for (size_t j = 0; j < tutti.size(); ++j)
            if (auto it = attesi->find(tutti[j].second); it != attesi->end())
                da_trovare[j] = it->second;
    }
    std::vector<Esito> caricati;
    // A null versioni sends an empty job name.
    con_lavoro(tr, destinazione_remota, tutti.size(), create, versioni, [&] {
        caricati = _carica_file_molti(tr, tutti, da_trovare, versioni ? *versioni : std::string(),
                                      lavoro);
    });
    for (size_t i = 0; i < selezionati.size(); ++i) {
        if (!piani[i] || std::holds_alternative<std::string>(risultati[i])) continue;
        std::vector<Esito> esiti;
        // Rebuilds the records in planning order, taking each one from fatti or from the shared
        // upload results.
        for (const auto& [deciso, k] : piani[i]->ordine)
            esiti.push_back(deciso ? std::move(piani[i]->fatti[k])
                                   : std::move(caricati[inizio[i] + k]));
        risultati[i] = std::move(esiti);
    }
    return risultati;
}

std::vector<Esito> _carica_percorso(Trasferimenti& tr, const std::string& percorso_locale,
                                    const std::string& destinazione_remota,
                                    const Modelli& esclusioni) {
    auto r = carica_selezione(tr, {percorso_locale}, destinazione_remota, esclusioni);
    // A whole-element failure becomes a runtime_error.
    if (auto* errore = std::get_if<std::string>(&r.front())) throw std::runtime_error(*errore);
    return std::move(std::get<std::vector<Esito>>(r.front()));
}

// Uploads paths relative to both bases. esiti has one slot per relative path, in the same order,
// and is filled by exclusion, refusal, folder failure or upload.
std::vector<Esito> carica_relativi(Trasferimenti& tr, const std::vector<std::string>& relativi,
                                   const std::string& base_locale, const std::string& base_remota,
                                   const Modelli& esclusioni,
                                   const std::map<std::string, Atteso>* attesi,
                                   std::string* versioni, Lavoro* lavoro) {
    std::vector<Esito> esiti(relativi.size());
    std::vector<std::pair<std::string, std::string>> coppie;
    std::vector<size_t> posti;
    // Come il caricamento di una cartella: solo file regolari, e collegamenti
    // propri che restano dentro la cartella confrontata.
    char* reale = ::realpath(base_locale.c_str(), nullptr);
    const std::string radice = reale ? reale : base_locale;
    std::free(reale);
    for (size_t i = 0; i < relativi.size(); ++i) {
        const std::string& rel = relativi[i];
        const std::string remoto = unisci(base_remota, rel);
        if (escluso(rel, esclusioni)) {
            esiti[i].percorso = utf8_valido(remoto);
            esiti[i].stato = "escluso";
            continue;
        }
        auto [leggere, motivo] = _da_leggere(unisci(base_locale, rel), radice);
        if (motivo) {
            esiti[i].percorso = utf8_valido(remoto);
            esiti[i].stato = "errore";
            esiti[i].errore = *motivo;
            continue;
        }
        coppie.emplace_back(leggere, remoto);
        posti.push_back(i);
    }
    // Ogni cartella delle destinazioni in un passaggio, poi i file tutti insieme;
    // una cartella che non si prepara costa l'esito solo ai suoi file.
    std::vector<std::string> cartelle, create;
    for (const auto& [locale, remoto] : coppie) {
        const std::string cartella = cartella_di(remoto);
        // An empty parent is sent as "/".
        cartelle.push_back(cartella.empty() ? "/" : cartella);
    }
    // Here there is one folder entry per file, so errori[k] belongs to coppie[k], and a failed
    // folder costs only that file.
    auto errori = _assicura_cartelle(tr, cartelle, &create);
    std::vector<std::pair<std::string, std::string>> da_caricare;
    std::vector<std::optional<Atteso>> visti;
    std::vector<size_t> dove;
    for (size_t k = 0; k < coppie.size(); ++k) {
        if (!errori[k]) {
            da_caricare.push_back(coppie[k]);
            dove.push_back(posti[k]);
            std::optional<Atteso> visto;
            if (attesi)
                if (auto it = attesi->find(relativi[posti[k]]); it != attesi->end())
                    visto = it->second;
            visti.push_back(visto);
            continue;
        }
        Esito& es = esiti[posti[k]];
        es.percorso = utf8_valido(coppie[k].second);
        es.stato = "errore";
        es.errore = *errori[k];
    }
    // If the upload or the job setup throws, every file meant to be sent gets that message.
    // Records already decided are left unchanged.
    try {
        std::vector<Esito> caricati;
        con_lavoro(tr, base_remota, da_caricare.size(), create, versioni, [&] {
            caricati = _carica_file_molti(tr, da_caricare, visti,
                                          versioni ? *versioni : std::string(), lavoro);
        });
        for (size_t k = 0; k < caricati.size(); ++k) esiti[dove[k]] = std::move(caricati[k]);
    } catch (const std::exception& e) {
        for (size_t k = 0; k < da_caricare.size(); ++k) {
            Esito& es = esiti[dove[k]];
            es.percorso = utf8_valido(da_caricare[k].second);
            es.stato = "errore";
            es.errore = utf8_valido(e.what());
        }
    }
    return esiti;
}

}  // namespace ormeggio::caricamento
