/*
 * Implements the left-hand pane over a local folder: it starts from the given path or the user's
 * home, reads the folder with elenco_locale, sorts the entries and hands them to the list, which
 * may fill in slices after the call returns. Every action (go to, delete, new folder, rename)
 * works directly on the disk with system calls, then rereads the folder through _aggiorna so the
 * status line shows the action's outcome instead of the entry count. Failures are reported per
 * item, prefixed with the raw name made valid UTF-8.
 */
#include "tk/tk.h"
#include "browser/locale_pane.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/i18n.h"
#include "base/utf8.h"
#include "browser/elenco_locale.h"

namespace ormeggio {

namespace fs = std::filesystem;

namespace {

// La casa dell'utente: HOME, altrimenti quella del database degli utenti.
std::string _casa() {
    // A HOME that is set but empty falls through to the user database instead of yielding an empty
    // path.
    if (const char* casa = std::getenv("HOME"); casa && *casa) return casa;
    // If the user's entry does not fit in this buffer, getpwuid_r fails and the pane starts from
    // "/".
    std::vector<char> buf(16384);
    passwd pw{}, *trovato = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &trovato) == 0 && trovato &&
        pw.pw_dir && *pw.pw_dir)
        return pw.pw_dir;
    return "/";
}

}  // namespace

std::shared_ptr<LocalPane> LocalPane::crea(const std::string& master,
                                           const std::optional<std::string>& percorso_iniziale) {
    // new rather than make_shared, because the constructor is private and make_shared cannot reach
    // it.
    std::shared_ptr<LocalPane> p(new LocalPane());
    if (percorso_iniziale && !percorso_iniziale->empty()) {
        p->percorso = *percorso_iniziale;
    } else {
        p->percorso = _casa();
    }
    p->_chiave = "locale";
    // The widgets must exist before aggiorna fills the list and the status line.
    p->_costruisci(master, t("Locale"));
    p->aggiorna();
    return p;
}

void LocalPane::aggiorna() { _aggiorna(std::nullopt, "black"); }

// Il messaggio finale resta nella riga di stato al posto del conteggio, anche
// quando le righe arrivano a fette dopo il ritorno.
void LocalPane::_aggiorna(const std::optional<std::string>& messaggio, const std::string& colore) {
    auto [voci, errore] = elenco_locale(percorso);
    if (errore) {
        // Clearing the list keeps entries from the previous folder from being shown under the new
        // path.
        _svuota();
        _stato(t("Errore nel leggere {percorso}: {e}",
                 {{"percorso", utf8_valido(percorso)}, {"e", *errore}}),
               "red");
        // L'esito di un'eliminazione si dice comunque, anche se la rilettura fallisce.
        if (messaggio) _stato(*messaggio, colore);
        return;
    }
    ordina(voci);
    // The count is taken before voci is moved into _mostra, which leaves it unusable.
    const size_t n = voci.size();
    // The callback can run after this function returns, when the pane may already be gone. The
    // weak pointer then fails to lock and the callback does nothing.
    std::weak_ptr<PannelloElenco> debole = weak_from_this();
    _mostra(std::move(voci), [debole, n, messaggio, colore] {
        auto p = debole.lock();
        if (!p) return;
        if (messaggio)
            p->_stato(*messaggio, colore);
        else
            p->_stato_conteggio(n);
    });
}

void LocalPane::vai_a(const std::string& testo) {
    if (testo.empty()) {
        var_percorso->set(utf8_valido(percorso));
        return;
    }
    std::error_code ec;
    // With error_code, a path that cannot be checked counts as "not a folder" rather than
    // throwing.
    if (!fs::is_directory(testo, ec)) {
        // Il campo torna alla cartella che l'elenco mostra ancora.
        var_percorso->set(utf8_valido(percorso));
        _stato(t("{percorso} non è una cartella.", {{"percorso", utf8_valido(testo)}}), "red");
        return;
    }
    percorso = normalizza_percorso(testo);
    var_percorso->set(utf8_valido(percorso));
    aggiorna();
}

void LocalPane::elimina_selezione() {
    auto voci = voci_selezionate();
    if (voci.empty()) {
        tk::informa(t("Nessuna selezione"),
                    t("Seleziona uno o più file/cartelle nel pannello locale."), frame);
        return;
    }
    std::vector<std::string> percorsi, nomi;
    std::vector<bool> cartelle;
    size_t n_cartelle = 0;
    for (const auto& v : voci) {
        std::string p = unisci(percorso, v.nome_grezzo);
        std::error_code ec;
        // Un collegamento a una cartella si toglie come collegamento.
        bool cartella = fs::is_directory(fs::symlink_status(p, ec));
        percorsi.push_back(p);
        nomi.push_back(v.nome_grezzo);
        cartelle.push_back(cartella);
        n_cartelle += cartella;
    }
    std::string domanda = t("Eliminare definitivamente {n} elemento/i da\n{percorso}?",
                            {{"n", std::to_string(percorsi.size())},
                             {"percorso", utf8_valido(percorso)}});
    if (n_cartelle) domanda += "\n\n" + frase_cartelle(n_cartelle);
    if (!tk::chiedi_si_no(t("Conferma eliminazione"),
                          domanda + "\n\n" + righe_conferma(nomi, cartelle), "warning", frame))
        return;

    std::vector<std::string> errori;
    for (size_t i = 0; i < percorsi.size(); ++i) {
        // Una voce sparita nel frattempo è un errore da dire, non un successo.
        std::string errore;
        struct stat st {};
        // lstat does not follow links. A vanished entry yields its errno text (for example "No
        // such file or directory").
        if (::lstat(percorsi[i].c_str(), &st) != 0) {
            errore = std::strerror(errno);
        } else if (cartelle[i]) {
            std::error_code ec;
            // remove_all can stop halfway. Whatever was already removed stays removed, and only
            // the error is reported.
            fs::remove_all(percorsi[i], ec);
            if (ec) errore = ec.message();
        } else if (::unlink(percorsi[i].c_str()) != 0) {
            errore = std::strerror(errno);
        }
        if (!errore.empty()) errori.push_back(utf8_valido(nomi[i]) + ": " + errore);
    }
    if (errori.empty()) {
        _aggiorna(t("{n} elemento/i eliminati.", {{"n", std::to_string(percorsi.size())}}),
                  "green");
        return;
    }
    // On partial failure the folder is still reread first, so the list shows what is left before
    // the error dialog opens.
    _aggiorna(t("Eliminazione completata con {n} errore/i.", {{"n", std::to_string(errori.size())}}),
              "red");
    std::string testo;
    for (const auto& e : errori) testo += (testo.empty() ? "" : "\n") + e;
    tk::errore(t("Errori durante l'eliminazione"), testo, frame);
}

std::optional<std::string> LocalPane::crea_cartella(const std::string& nome) {
    // 0777 is reduced by the process umask, so with umask 022 the folder is created 755.
    if (::mkdir(unisci(percorso, nome).c_str(), 0777) != 0)
        return utf8_valido(nome) + ": " + std::strerror(errno);
    return std::nullopt;
}

std::optional<std::string> LocalPane::rinomina(const std::string& vecchio, const std::string& nuovo) {
    // Il kernel rifiuta un nome che c'è nello stesso passo della rinomina.
    if (::renameat2(AT_FDCWD, unisci(percorso, vecchio).c_str(), AT_FDCWD,
                    unisci(percorso, nuovo).c_str(), RENAME_NOREPLACE) == 0)
        return std::nullopt;
    const int e = errno;
    // Both errors mean the target exists: EEXIST from RENAME_NOREPLACE, ENOTEMPTY for a non-empty
    // folder, so both get the "already exists" message.
    if (e == EEXIST || e == ENOTEMPTY)
        return t("{nome} esiste già: non lo sostituisco", {{"nome", utf8_valido(nuovo)}});
    return utf8_valido(vecchio) + ": " + std::strerror(e);
}

void LocalPane::_azione_nuova_cartella() {
    auto nome = _chiedi_nome(t("Nuova cartella"),
                             t("Nome della nuova cartella in {percorso}:",
                               {{"percorso", utf8_valido(percorso)}}),
                             "");
    if (!nome) return;
    if (auto e = crea_cartella(*nome)) {
        tk::errore(t("Nuova cartella"), *e, frame);
        return;
    }
    _aggiorna(t("Cartella {nome} creata.", {{"nome", utf8_valido(*nome)}}), "green");
}

void LocalPane::_azione_rinomina() {
    auto v = voce_unica(t("Rinomina"));
    if (!v) return;
    // The prompt shows the display name but is prefilled with the raw name, and the raw name is
    // what gets renamed, so a name that is not valid UTF-8 still refers to the right entry.
    auto nome = _chiedi_nome(t("Rinomina"), t("Nuovo nome per {nome}:", {{"nome", v->nome}}),
                             v->nome_grezzo);
    if (!nome) return;
    if (auto e = rinomina(v->nome_grezzo, *nome)) {
        tk::errore(t("Rinomina"), *e, frame);
        return;
    }
    _aggiorna(t("{vecchio} rinominato in {nuovo}.",
                {{"vecchio", v->nome}, {"nuovo", utf8_valido(*nome)}}),
              "green");
}

}  // namespace ormeggio
