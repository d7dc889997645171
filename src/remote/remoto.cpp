#include "remote/remoto.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <random>

#include "base/esadecimale.h"
#include "base/i18n.h"
#include "base/in_parallelo.h"
#include "base/quotatura.h"
#include "base/utf8.h"
#include "remote/cliente_agente.h"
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

namespace {

// Dopo un lavoro grande fallito (un'uscita o un elenco oltre i limiti) la memoria
// liberata torna al sistema, invece di restare al processo fino alla fine.
void rendi_memoria() { ::malloc_trim(0); }

}  // namespace

std::string segno_casuale() {
    static thread_local std::mt19937_64 g(std::random_device{}());
    const uint64_t x = g();
    return esadecimale(&x, sizeof x);
}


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
      }),
      _operazioni(std::make_unique<ClienteAgente>(*this)) {}

// Scrive la password quando sudo la chiede con il suo prompt, e solo allora: con una
// regola NOPASSWD o un permesso ancora valido la leggerebbe il comando. Ciò che sudo
// scrive prima del prompt (una "lezione") non è una risposta: si attende il prompt
// finché il comando non scrive sull'uscita, i dati non finiscono, l'errore standard
// non passa un limite, o scade attesa. Vero se la password è partita.
bool Remoto::_dai_password(ssh::Canale& canale, const std::string& prompt,
                           std::chrono::milliseconds attesa) {
    constexpr size_t PRIMA_DEL_PROMPT = 64 * 1024;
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
        if (finiti || !uscita.empty() || errori.size() > PRIMA_DEL_PROMPT) return false;
    }
}

std::shared_ptr<Agente> Remoto::agente(std::string* errore) {
    std::lock_guard b(_mutex_agente);
    if (_agente && _agente->vivo()) return _agente;
    if (_agente || !_errore_agente) {
        // Mai partito, o fermato (connessione caduta): si riprova finché la connessione vive.
        _agente.reset();
        if (!client || !client->aperta()) {
            if (errore) *errore = t("connessione SSH chiusa");
            return nullptr;
        }
        const std::string prompt =
            sudo_password ? "ormeggio-sudo-" + segno_casuale() + ":" : std::string();
        const std::string riga = sudo_password
                                     ? "sudo -S -p " + q(prompt) + " " + Agente::comando()
                                     : Agente::comando();
        const auto inizio = std::chrono::steady_clock::now();
        std::string perche;
        _agente = Agente::avvia(
            *client, riga, prompt,
            [this](ssh::Canale& c, const std::string& p) {
                return _dai_password(c, p, std::chrono::seconds(_TIMEOUT_COMANDO_SECONDI));
            },
            std::chrono::seconds(_TIMEOUT_COMANDO_SECONDI), perche);
        const double secondi =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - inizio).count();
        perche = registro::_senza_password(utf8_valido(perche), sudo_password);
        registro::comando(riga, _agente ? std::optional<int>(0) : std::nullopt, perche,
                          sudo_password.has_value(), secondi, sudo_password,
                          std::string("agente"));
        if (!_agente) _errore_agente = perche.empty() ? t("l'agente non è partito") : perche;
    }
    if (!_agente && errore) *errore = _errore_agente.value_or(t("l'agente non è partito"));
    return _agente;
}

RispostaAgente Remoto::chiedi_agente(const std::vector<std::string>& argomenti,
                                     const std::string& descrizione,
                                     const std::optional<std::string>& nota, double timeout,
                                     const Agente::Segui& segui) {
    std::string perche;
    auto a = agente(&perche);
    if (!a)
        return {"", "", std::nullopt,
                t("nessun modo sicuro di eseguire questo passo sul server: l'agente (perl) non è partito: {e}",
                  {{"e", perche}})};
    const double scadenza = timeout > 0 ? timeout : _TIMEOUT_COMANDO_SECONDI;
    const auto inizio = std::chrono::steady_clock::now();
    auto r = a->chiedi(argomenti,
                       std::chrono::milliseconds(static_cast<long long>(scadenza * 1000)), segui);
    const double secondi =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - inizio).count();
    if (!r.codice) {
        r.guasto = registro::_senza_password(utf8_valido(r.guasto.value_or("")), sudo_password);
        registro::comando(descrizione, std::nullopt, *r.guasto, sudo_password.has_value(),
                          secondi, sudo_password, nota);
    } else {
        registro::comando(descrizione, r.codice, senza_prompt(utf8_valido(r.errori), ""),
                          sudo_password.has_value(), secondi, sudo_password, nota);
    }
    return r;
}

namespace {

// L'errore di una voce con il suo percorso davanti, una volta sola (il testo di una
// voce dentro un albero comincia già con il suo percorso).
std::string con_percorso(const std::string& mostrato, const std::string& testo) {
    std::string e = testo_per_utente(testo);
    if (e.starts_with(mostrato + ": ") || e.starts_with(mostrato + "/")) return e;
    return mostrato + ": " + e;
}

}  // namespace

std::vector<std::string> Remoto::attributi_molti(const std::vector<VoceDaCambiare>& voci,
                                                 Lavoro* lavoro) {
    if (voci.empty()) return {};
    // Molte voci (un "Reverse" di un sito intero) in alcune richieste insieme: il
    // server ha più di un processore. Gli errori restano nell'ordine delle voci.
    constexpr size_t PER_RICHIESTA = 2500;
    if (voci.size() > PER_RICHIESTA) {
        const size_t parti = std::min<size_t>(4, (voci.size() + PER_RICHIESTA - 1) / PER_RICHIESTA);
        const size_t passo = (voci.size() + parti - 1) / parti;
        std::vector<std::vector<std::string>> errori(parti);
        in_parallelo(parti, parti, [&](size_t k) {
            const size_t da = k * passo, a = std::min(voci.size(), da + passo);
            errori[k] = attributi_molti(
                std::vector<VoceDaCambiare>(voci.begin() + static_cast<long>(da),
                                            voci.begin() + static_cast<long>(a)),
                lavoro);
        });
        std::vector<std::string> tutti;
        for (auto& e : errori) tutti.insert(tutti.end(), e.begin(), e.end());
        return tutti;
    }
    if (Lavoro::annullato(lavoro)) return {};
    auto r = operazioni().attributi(voci, lavoro);
    std::vector<std::string> errori;
    for (size_t i = 0; i < voci.size(); ++i) {
        const std::string mostrato = utf8_valido(voci[i].percorso);
        if (r.guasto) {
            errori.push_back(mostrato + ": " + *r.guasto);
            continue;
        }
        const EsitoVoce& e = r.voci[i];
        // Un cambio ricorsivo può dare più errori per la stessa voce.
        for (const auto& [passo, testo] : e.prima)
            if (passo == Passo::errore) errori.push_back(con_percorso(mostrato, testo));
        if (e.passo == Passo::errore) errori.push_back(con_percorso(mostrato, e.testo));
        else if (e.passo != Passo::ok && !(e.passo == Passo::sconosciuto && r.annullata))
            errori.push_back(mostrato + ": " + (e.passo == Passo::sconosciuto
                                                    ? t("esito mancante")
                                                    : testo_per_utente(e.testo)));
    }
    return errori;
}

RisultatoComando Remoto::_esegui_grezzo(const std::string& comando, bool con_sudo, double timeout,
                                        const std::optional<std::string>& nota, size_t massimo) {
    using namespace std::chrono;
    const bool sudo_attivo = con_sudo && sudo_password.has_value();
    // Con sudo, l'agente della sessione esegue il comando: niente canale, niente
    // autenticazione di sudo per ogni comando. Se non parte, un sudo per comando.
    if (sudo_attivo) {
        if (auto a = agente()) {
            // Il limite di chi chiede vale anche attraverso l'agente: oltre, la richiesta
            // si ferma e la sua uscita non cresce più.
            bool troppo = false;
            Agente::Segui segui;
            if (massimo < ssh::USCITA_MASSIMA_COMANDO)
                segui = [&troppo, massimo](std::string_view u) {
                    return !(troppo = u.size() > massimo);
                };
            auto r = chiedi_agente({"sh", comando}, comando, nota, timeout, segui);
            if (!r.codice) {
                std::string guasto = troppo ? "The command's output is larger than " +
                                                  std::to_string(massimo) + " bytes"
                                            : *r.guasto;
                r = {};
                rendi_memoria();
                return {"", std::move(guasto), std::nullopt};
            }
            if (*r.codice != 0) {
                std::string pulito = senza_prompt(utf8_valido(r.errori), "");
                std::string errore =
                    pulito.empty() ? t("uscita {codice}", {{"codice", std::to_string(*r.codice)}})
                                   : registro::_senza_password(pulito, sudo_password);
                return {"", std::move(errore), r.codice};
            }
            return {std::move(r.uscita), std::nullopt, 0};
        }
    }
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
    std::string uscita, errori;
    auto fallito = [&](std::string testo) {
        if (testo.empty()) testo = t("errore della connessione SSH senza descrizione");
        testo = registro::_senza_password(utf8_valido(testo), sudo_password);
        registro::comando(riga, std::nullopt, testo, sudo_attivo, trascorsi(), sudo_password, nota);
        chiudi();
        const bool grande = uscita.capacity() + errori.capacity() > (size_t(16) << 20);
        std::string().swap(uscita);
        std::string().swap(errori);
        if (grande) rendi_memoria();
        return RisultatoComando{"", std::move(testo), std::nullopt};
    };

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
    if (auto motivo = motivo_sudo(*r.errore, "true")) return motivo;
    return t("sudo non funziona su questo server") + ": " + *r.errore;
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

TestoErrore Remoto::sostituisci(const std::string& temporaneo, const std::string& destinazione) {
    return _comando_con_sudo("mv -f -- " + q(temporaneo) + " " + q(destinazione));
}

TestoErrore Remoto::copia_con_sudo(const std::string& origine, const std::string& destinazione) {
    return _comando_con_sudo("cp -- " + q(origine) + " " + q(destinazione));
}

std::optional<Identita> Remoto::identita_di(const std::string& percorso) {
    if (!sudo_password) {
        try {
            if (!sftp) return std::nullopt;
            return Identita{0, 0, tipo_da_modo(sftp->lstat(percorso).modo)};
        } catch (...) {
            return std::nullopt;
        }
    }
    const std::string p = !percorso.empty() && percorso.front() == '-' ? "./" + percorso : percorso;
    auto r = _esegui("find -P " + q(p) + " -maxdepth 0 -printf '%D:%i:%y'", true, 0,
                     std::string("identità"), _USCITA_BREVE);
    std::string testo(senza_spazi(r.uscita));
    if (r.errore || testo.empty()) return std::nullopt;
    testo.back() = static_cast<char>(tipo_da_find(testo.back()));
    return Identita::da_testo(testo);
}

namespace {

// L'uscita di find di un elenco: ogni voce costa due copie del nome oltre alla
// sua riga, e un milione di voci di nomi lunghi passerebbe il GiB. Con questo
// limite e quello delle voci, un elenco ostile resta sotto qualche centinaio di MiB.
constexpr size_t USCITA_ELENCO = size_t(96) << 20;

// Le voci di un elenco di find; oltre ssh::VOCI_MASSIME_ELENCO un errore, prima di
// costruirne una.
RisultatoElenco voci_di_find(std::string uscita, bool relativi) {
    if (static_cast<size_t>(std::count(uscita.begin(), uscita.end(), '\0')) >
        ssh::VOCI_MASSIME_ELENCO)
        return {{}, t("più di {n} voci nell'elenco",
                      {{"n", std::to_string(ssh::VOCI_MASSIME_ELENCO)}})};
    return {voci_da_find(uscita, relativi), std::nullopt};
}

}  // namespace

RisultatoElenco Remoto::_elenco_con_find(const std::string& percorso) {
    // find non accetta "--": un percorso relativo che inizia con "-" sarebbe un'opzione.
    std::string cartella =
        !percorso.empty() && percorso.front() == '-' ? "./" + percorso : percorso;
    // -H: una cartella raggiunta da un collegamento (corrente -> rilasci/7) si elenca;
    // i collegamenti al suo interno restano voci e non si seguono.
    // %y%Y: un collegamento dice anche dove porta, così uno a una cartella si apre.
    std::string formato = _FORMATO_FIND;
    formato.replace(formato.find("%y"), 2, "%y%Y");
    auto r = _esegui_grezzo(
        "find -H " + q(cartella) + " -maxdepth 1 -mindepth 1 -printf '" + formato + "'", true, 0,
        std::string("elenco cartella"), USCITA_ELENCO);
    if (r.errore) return {{}, r.errore};
    return voci_di_find(std::move(r.uscita), false);
}

RisultatoElenco Remoto::elenco_albero(const std::string& percorso) {
    std::string cartella =
        !percorso.empty() && percorso.front() == '-' ? "./" + percorso : percorso;
    std::string formato = _FORMATO_FIND;
    formato.replace(0, 2, "%P");
    auto r = _esegui_grezzo("find -H " + q(cartella) + " -mindepth 1 -printf '" + formato + "'",
                            true, 0, std::string("elenco albero"), USCITA_ELENCO);
    if (r.errore) return {{}, r.errore};
    auto voci = voci_di_find(std::move(r.uscita), true);
    if (voci.second) rendi_memoria();
    return voci;
}

std::optional<uint64_t> Remoto::conta_voci(const std::vector<std::string>& percorsi,
                                           bool senza_collegamenti) {
    if (percorsi.empty()) return 0;
    // find non accetta "--": un percorso relativo che inizia con "-" sarebbe un'opzione.
    std::string comando = "find -P";
    for (const auto& p : percorsi) comando += " " + q(!p.empty() && p.front() == '-' ? "./" + p : p);
    // Una voce che non si può leggere non ferma il conto: è solo una stima per l'avanzamento.
    comando += std::string(senza_collegamenti ? " ! -type l" : "") + " -printf . 2>/dev/null | wc -c";
    auto r = _esegui_grezzo(comando, true, 0, std::string("conta le voci"));
    if (r.errore) return std::nullopt;
    char* fine = nullptr;
    const uint64_t n = std::strtoull(r.uscita.c_str(), &fine, 10);
    if (fine == r.uscita.c_str()) return std::nullopt;
    return n;
}

std::vector<Voce> Remoto::_voci_da_sftp(std::vector<ssh::VoceSftp> attributi) {
    std::vector<Voce> voci;
    voci.reserve(attributi.size());
    auto tabelle = attributi.empty() ? nullptr : _proprietari._pronta();
    for (auto& a : attributi) {
        Voce v;
        v.nome = utf8_valido(a.nome);
        v.nome_grezzo = std::move(a.nome);
        v.e_cartella = a.e_cartella();
        v.modo = modo_ottale(a.modo);
        v.proprietario = MappaRemota::coppia_da(tabelle, a.uid, a.gid);
        v.dimensione = v.e_cartella ? "" : std::to_string(a.dimensione);
        v.modificato = a.modificato == 0 ? "" : ora_locale(static_cast<double>(a.modificato));
        v.secondi = static_cast<int64_t>(a.modificato);
        // Senza inode: l'identità è il tipo della voce, che con sudo non basta.
        v.tipo = tipo_da_modo(a.modo);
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
    rendi_memoria();
    return {{}, "find: " + *errore_find + " / SFTP: " + utf8_valido(errore_sftp)};
}

}  // namespace ormeggio
