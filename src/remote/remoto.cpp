#include "remote/remoto.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <random>

#include "base/esadecimale.h"
#include "base/i18n.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "remote/registro.h"
#include "remote/uscite.h"

namespace ormeggio {

namespace {

void togli_tutti(std::string& testo, std::string_view via) {
    if (via.empty()) return;
    for (size_t k; (k = testo.find(via)) != std::string::npos;) testo.erase(k, via.size());
}

// Toglie dall'errore standard il prompt che il programma stesso ha fatto scrivere a sudo.
std::string senza_prompt(std::string testo, std::string_view prompt) {
    togli_tutti(testo, prompt);
    togli_tutti(testo, "Password:");
    return std::string(senza_spazi(testo));
}

}  // namespace

std::string segno_casuale() {
    static thread_local std::mt19937_64 g(std::random_device{}());
    const uint64_t x = g();
    return esadecimale(&x, sizeof x);
}

namespace {

bool contiene(const std::string& testo, std::initializer_list<std::string_view> parti) {
    for (auto p : parti)
        if (testo.find(p) != std::string::npos) return true;
    return false;
}

}  // namespace

Remoto::Remoto(std::shared_ptr<ssh::Connessione> client_, std::shared_ptr<ssh::Sftp> sftp_,
               std::optional<std::string> sudo_password_)
    : client(std::move(client_)),
      sftp(std::move(sftp_)),
      sudo_password(std::move(sudo_password_)),
      _proprietari([this](const std::string& comando) {
          // Le tabelle sono pubbliche: chiederle con sudo manderebbe la password per niente.
          auto r = _esegui(comando, false, 0, std::string("getent"));
          return std::pair<std::string, std::optional<std::string>>(std::move(r.uscita),
                                                                    std::move(r.errore));
      }) {}

// Scrive la password quando sudo la chiede con il suo prompt, e solo allora: con una
// regola NOPASSWD o un permesso ancora valido la leggerebbe il comando. Smette di
// attendere appena il comando (o sudo) scrive altro, appena i dati finiscono, o
// allo scadere di attesa. Vero se la password è partita.
bool Remoto::_dai_password(ssh::Canale& canale, const std::string& prompt,
                           std::chrono::milliseconds attesa) {
    const auto limite = std::chrono::steady_clock::now() + attesa;
    std::string uscita, errori;
    size_t visti = 0;
    for (;;) {
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            limite - std::chrono::steady_clock::now());
        if (resta.count() <= 0) return false;
        const bool finiti = canale.sbircia(visti, uscita, errori, resta);
        visti = uscita.size() + errori.size();
        if (errori.find(prompt) != std::string::npos) {
            canale.scrivi(*sudo_password + "\n");
            return true;
        }
        if (finiti || !uscita.empty()) return false;
        // Altro sull'errore standard che non sia l'inizio del prompt: sudo ha già
        // deciso senza chiedere (o parla d'altro prima di chiedere: vedi il nuovo tentativo).
        const std::string_view e = senza_spazi(errori);
        if (!e.empty() && std::string_view(prompt).substr(0, e.size()) != e) return false;
    }
}

RisultatoComando Remoto::_esegui_grezzo(const std::string& comando, bool con_sudo, double timeout,
                                        const std::optional<std::string>& nota, size_t massimo) {
    using namespace std::chrono;
    const bool sudo_attivo = con_sudo && sudo_password.has_value();
    // Un prompt unico: sudo lo scrive sull'errore standard solo quando vuole la password.
    const std::string prompt = sudo_attivo ? "ormeggio-sudo-" + segno_casuale() + ":" : "";
    const std::string riga = sudo_attivo ? "sudo -S -p " + q(prompt) + " " + comando : comando;
    const double scadenza = timeout > 0 ? timeout : _TIMEOUT_COMANDO_SECONDI;
    const auto attesa = milliseconds(static_cast<long long>(std::llround(scadenza * 1000.0)));
    const auto inizio = steady_clock::now();
    auto trascorsi = [&] { return duration<double>(steady_clock::now() - inizio).count(); };

    std::unique_ptr<ssh::Canale> canale;
    auto chiudi = [&] {
        if (!canale) return;
        try {
            canale->chiudi();
        } catch (...) {
        }
        canale.reset();
    };
    auto fallito = [&](std::string testo) {
        if (testo.empty()) testo = t("errore della connessione SSH senza descrizione");
        testo = registro::_senza_password(utf8_valido(testo), sudo_password);
        registro::comando(riga, std::nullopt, testo, sudo_attivo, trascorsi(), sudo_password, nota);
        chiudi();
        return RisultatoComando{"", std::move(testo), std::nullopt};
    };

    std::string uscita, errori;
    std::optional<int> codice;
    // Un sudo lento a chiedere (PAM, la prima "lezione") trova l'ingresso già chiuso e
    // fallisce prima di eseguire il comando: allora si riprova attendendo il prompt.
    for (bool prompt_atteso = false;; prompt_atteso = true) {
        uscita.clear();
        errori.clear();
        bool mandata = false;
        try {
            if (!client) return fallito(t("connessione SSH chiusa"));
            canale = client->apri_canale(riga);
            if (sudo_attivo)
                mandata = _dai_password(*canale, prompt, prompt_atteso ? attesa : _ATTESA_PROMPT);
            try {
                canale->chiudi_scrittura();
            } catch (...) {
            }
            canale->leggi_tutto(uscita, errori, attesa, massimo);
            codice = canale->attendi_uscita(attesa);
            if (!codice)
                return fallito(t("il comando non ha risposto entro {n} secondi",
                                 {{"n", std::to_string(static_cast<long long>(scadenza))}}));
        } catch (const std::exception& e) {
            return fallito(e.what());
        } catch (...) {
            return fallito("");
        }
        chiudi();
        if (sudo_attivo && !mandata && !prompt_atteso && *codice != 0 &&
            errori.find(prompt) != std::string::npos) {
            registro::comando(riga, codice, senza_prompt(utf8_valido(errori), prompt), true,
                              trascorsi(), sudo_password, nota);
            continue;
        }
        break;
    }

    std::string pulito = senza_prompt(utf8_valido(errori), prompt);
    registro::comando(riga, codice, pulito, sudo_attivo, trascorsi(), sudo_password, nota);
    if (*codice != 0) {
        std::string errore = pulito.empty()
                                 ? t("uscita {codice}", {{"codice", std::to_string(*codice)}})
                                 : registro::_senza_password(pulito, sudo_password);
        return {"", std::move(errore), codice};
    }
    return {std::move(uscita), std::nullopt, 0};
}

RisultatoComando Remoto::_esegui(const std::string& comando, bool con_sudo, double timeout,
                                 const std::optional<std::string>& nota, size_t massimo) {
    RisultatoComando r = _esegui_grezzo(comando, con_sudo, timeout, nota, massimo);
    if (!r.uscita.empty()) r.uscita = utf8_valido(r.uscita);
    return r;
}

TestoErrore Remoto::_comando_con_sudo(const std::string& comando, double timeout,
                                      const std::optional<std::string>& nota) {
    return _esegui(comando, true, timeout, nota).errore;
}

TestoErrore Remoto::verifica_sudo() {
    if (!sudo_password) return std::nullopt;
    auto r = _esegui("true", true, 0, std::string("sudo"));
    if (!r.errore) return std::nullopt;
    const std::string& e = *r.errore;
    if (contiene(e, {"must have a tty", "requiretty"}))
        return t("sudo su questo server funziona solo da un terminale (Defaults requiretty nei "
                 "sudoers): chiedi a chi gestisce il server di toglierlo per questo utente, "
                 "oppure connettiti senza sudo");
    if (contiene(e, {"incorrect password", "Sorry, try again", "no password was provided"}))
        return t("la password di sudo non è stata accettata dal server");
    if (contiene(e, {"not in the sudoers", "may not run sudo", "not allowed to run sudo"}))
        return t("l'utente non può usare sudo su questo server");
    return t("sudo non funziona su questo server") + ": " + e;
}

std::pair<std::string, TestoErrore> Remoto::esegui_lettura(const std::string& comando,
                                                           double timeout) {
    auto r = _esegui(comando, true, timeout, std::string("lettura"));
    return {std::move(r.uscita), std::move(r.errore)};
}

std::optional<Attributi> Remoto::attributi_di(const std::string& percorso) {
    auto r = _esegui("stat -c '%U|%G|%a' -- " + q(percorso), true, 0, std::string("attributi"),
                     _USCITA_BREVE);
    if (r.errore) return std::nullopt;
    return attributi_da_stat(r.uscita);
}

std::pair<std::optional<std::string>, TestoErrore> Remoto::tipo_di(const std::string& percorso) {
    auto r = _esegui("stat -c '%F' -- " + q(percorso), true, 0, std::string("esiste?"),
                     _USCITA_BREVE);
    if (!r.errore) {
        return {senza_spazi(r.uscita) == "directory" ? "cartella" : "file", std::nullopt};
    }
    if (r.errore->find("No such file") != std::string::npos ||
        r.errore->find("non esiste") != std::string::npos)
        return {std::nullopt, std::nullopt};
    return {std::nullopt, r.errore};
}

std::optional<std::string> Remoto::utente_ssh() {
    if (auto noto = _utente_ssh.load(); noto && !noto->empty()) return *noto;
    auto r = _esegui("id -un", false, 0, std::string("utente"), _USCITA_BREVE);
    if (r.errore) return std::nullopt;
    std::string_view testo = senza_spazi(r.uscita);
    if (testo.empty()) return std::nullopt;
    std::string nome(testo.substr(0, testo.find_first_of("\r\n")));
    _utente_ssh.store(std::make_shared<const std::string>(nome));
    return nome;
}

std::pair<std::optional<std::string>, TestoErrore> Remoto::impronta(const std::string& percorso) {
    auto r = _esegui("sha256sum -- " + q(percorso), true, 0, std::string("verifica"),
                     _USCITA_BREVE);
    if (r.errore) return {std::nullopt, r.errore};
    if (auto impronta = impronta_da_sha256sum(r.uscita)) return {std::move(impronta), std::nullopt};
    return {std::nullopt,
            t("sha256sum: uscita non interpretabile ({uscita})",
              {{"uscita", std::string(primi_caratteri_utf8(senza_spazi(r.uscita), 80))}})};
}

TestoErrore Remoto::applica_attributi(const std::string& percorso,
                                      const std::optional<Attributi>& attributi, bool ricorsivo) {
    if (!attributi || attributi->vuoti()) return std::nullopt;
    // Prima il proprietario: chown toglie il bit setgid, il modo va rimesso dopo.
    if (auto errore =
            _chown_uno(percorso, attributi->proprietario + ":" + attributi->gruppo, ricorsivo))
        return errore;
    return _chmod_uno(percorso, attributi->modo, ricorsivo);
}

TestoErrore Remoto::sostituisci(const std::string& temporaneo, const std::string& destinazione) {
    return _comando_con_sudo("mv -f -- " + q(temporaneo) + " " + q(destinazione));
}

TestoErrore Remoto::copia_con_sudo(const std::string& origine, const std::string& destinazione) {
    return _comando_con_sudo("cp -- " + q(origine) + " " + q(destinazione));
}

TestoErrore Remoto::crea_cartella_con_sudo(const std::string& percorso) {
    return _comando_con_sudo("mkdir -- " + q(percorso));
}

TestoErrore Remoto::rimuovi_con_sudo(const std::string& percorso) {
    return _comando_con_sudo("rm -f -- " + q(percorso));
}

TestoErrore Remoto::_chmod_uno(const std::string& percorso, const std::string& modo_octal_str,
                               bool ricorsivo) {
    // Un modo fatto di cifre resta com'è; uno strano (letto da un server) non
    // diventa mai sintassi di shell.
    auto errore = _comando_con_sudo("chmod " + std::string(ricorsivo ? "-R " : "") +
                                    q(modo_octal_str) + " -- " + q(percorso));
    if (!errore) return std::nullopt;
    return utf8_valido(percorso) + ": " + *errore;
}

TestoErrore Remoto::_chown_uno(const std::string& percorso, const std::string& proprietario,
                               bool ricorsivo) {
    auto errore = _comando_con_sudo("chown " + std::string(ricorsivo ? "-R " : "") +
                                    q(proprietario) + " -- " + q(percorso));
    if (!errore) return std::nullopt;
    return utf8_valido(percorso) + ": " + *errore;
}

RisultatoElenco Remoto::_elenco_con_find(const std::string& percorso) {
    // find non accetta "--": un percorso relativo che inizia con "-" sarebbe un'opzione.
    std::string cartella =
        !percorso.empty() && percorso.front() == '-' ? "./" + percorso : percorso;
    // -H: una cartella raggiunta da un collegamento (corrente -> rilasci/7) si elenca;
    // i collegamenti al suo interno restano voci e non si seguono.
    auto r = _esegui_grezzo(
        "find -H " + q(cartella) + " -maxdepth 1 -mindepth 1 -printf '" + _FORMATO_FIND + "'", true,
        0, std::string("elenco cartella"));
    if (r.errore) return {{}, r.errore};
    return {voci_da_find(r.uscita), std::nullopt};
}

std::vector<Voce> Remoto::_voci_da_sftp(const std::vector<ssh::VoceSftp>& attributi) {
    std::vector<Voce> voci;
    voci.reserve(attributi.size());
    auto tabelle = attributi.empty() ? nullptr : _proprietari._pronta();
    for (const auto& a : attributi) {
        Voce v;
        v.nome = utf8_valido(a.nome);
        v.nome_grezzo = a.nome;
        v.e_cartella = a.e_cartella();
        v.modo = modo_ottale(a.modo);
        v.proprietario = MappaRemota::coppia_da(tabelle, a.uid, a.gid);
        v.dimensione = v.e_cartella ? "" : std::to_string(a.dimensione);
        v.modificato = a.modificato == 0 ? "" : ora_locale(static_cast<double>(a.modificato));
        voci.push_back(std::move(v));
    }
    return voci;
}

RisultatoElenco Remoto::_elenco(const std::string& percorso) {
    auto [voci, errore_find] = _elenco_con_find(percorso);
    if (!errore_find) return {std::move(voci), std::nullopt};
    std::string errore_sftp;
    try {
        if (!sftp) throw std::runtime_error(t("canale SFTP non aperto"));
        return {_voci_da_sftp(sftp->elenca(percorso)), std::nullopt};
    } catch (const std::exception& e) {
        errore_sftp = e.what();
    } catch (...) {
    }
    if (errore_sftp.empty()) errore_sftp = t("errore SFTP senza descrizione");
    return {{}, "find: " + *errore_find + " / SFTP: " + utf8_valido(errore_sftp)};
}

}  // namespace ormeggio
