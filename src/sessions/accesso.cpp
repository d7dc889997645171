#include "sessions/accesso.h"

#include <climits>
#include <filesystem>
#include <iostream>

#include "base/i18n.h"
#include "remote/registro.h"
#include "sessions/config_ssh.h"

namespace ormeggio {

namespace {

// Quel che la verifica della chiave dell'host ha visto durante un lavoro.
struct EsameChiave {
    std::optional<std::pair<ssh::ChiaveHost, VerificaChiave>> cambiata;
    std::optional<ssh::ChiaveHost> accettata;  // dall'utente, in questo lavoro
    bool revocata = false;
};

// Un file che non si scrive non deve impedire la connessione: la chiave si
// riproporrà la prossima volta.
void ricorda_se_possibile(const ssh::ChiaveHost& chiave) {
    try {
        ricorda_host(chiave);
    } catch (const std::exception& e) {
        std::cerr << "Chiave dell'host non registrata: " << e.what() << std::endl;
    }
}

// Apre la connessione verificando la chiave dell'host prima di ogni credenziale.
// Una chiave cambiata chiude questo tentativo e la domanda si fa a connessione
// chiusa: il server non attende la risposta e il limite di 15 secondi non corre
// mentre l'utente legge. Con un "Sì" si riconnette e vale solo quella chiave.
std::shared_ptr<ssh::Connessione> connetti_verificando(ssh::ParametriConnessione p,
                                                       const CallbackAccesso& callback) {
    auto esame = std::make_shared<EsameChiave>();
    // Come ssh: prima i tipi di chiave già noti per l'host, così un server con una
    // ed25519 nuova e la ECDSA di sempre mostra la ECDSA.
    p.algoritmi_host = algoritmi_preferiti;
    p.verifica_host = [esame](const ssh::ChiaveHost& chiave) {
        if (chiave.tipo.empty() || chiave.blob.empty()) return false;
        if (esame->accettata && esame->accettata->tipo == chiave.tipo &&
            esame->accettata->blob == chiave.blob)
            return true;
        VerificaChiave v = verifica_host(chiave);
        switch (v.esito) {
            case EsitoHost::noto:
                return true;
            case EsitoHost::sconosciuto:
                ricorda_se_possibile(chiave);
                // L'impronta di un server nuovo, una volta, nel registro dei comandi:
                // chi vuole la confronta (la riga di stato dice già dove si va).
                registro::intestazione(
                    t("Primo collegamento a {host} (porta {porta}): chiave {tipo} {impronta}",
                      {{"host", chiave.host},
                       {"porta", std::to_string(chiave.porta)},
                       {"tipo", chiave.tipo},
                       {"impronta", v.impronta_nuova}}));
                return true;
            case EsitoHost::cambiato:
            case EsitoHost::altro_tipo:
                esame->cambiata.emplace(chiave, std::move(v));
                return false;
            case EsitoHost::revocata:
                esame->revocata = true;
                return false;
        }
        return false;
    };
    for (;;) {
        try {
            return ssh::Connessione::connetti(p);
        } catch (const ssh::ChiaveHostRifiutata&) {
            const std::string nessuna_credenziale =
                t("chiave del server non accettata: connessione interrotta senza inviare "
                  "credenziali");
            if (esame->revocata)
                throw ssh::ChiaveHostRifiutata(
                    t("la chiave del server è segnata come revocata (@revoked): connessione "
                      "interrotta senza inviare credenziali"));
            if (!esame->cambiata) throw ssh::ChiaveHostRifiutata(nessuna_credenziale);
            auto [chiave, verifica] = std::move(*esame->cambiata);
            esame->cambiata.reset();
            if (!callback.chiave_cambiata || !callback.chiave_cambiata(chiave, verifica))
                throw ssh::ChiaveHostRifiutata(nessuna_credenziale);
            esame->accettata = chiave;
            ricorda_se_possibile(chiave);
        }
    }
}

// 1. I parametri della libreria dai dati del modulo.
ssh::ParametriConnessione parametri_di(const DatiConnessione& d) {
    if (d.porta < INT_MIN || d.porta > INT_MAX)
        throw ssh::Errore("porta fuori intervallo: " + std::to_string(d.porta));
    ssh::ParametriConnessione p;
    p.host = d.host;
    p.porta = static_cast<int>(d.porta);
    p.utente = d.utente;
    p.timeout_connessione_secondi = 15;
    // Con una chiave la password è solo la sua passphrase, mai una password di accesso.
    if (!d.chiave.empty()) {
        p.chiave = d.chiave;
        if (!d.password.empty()) p.passphrase = d.password;
    } else if (!d.password.empty()) {
        p.password = d.password;
    }
    return p;
}

// 2. L'alias si risolve a ogni connessione: un ~/.ssh/config cambiato vale anche
// per le sessioni salvate, che tengono ciò che l'utente ha scritto.
void applica_alias(const DatiConnessione& d, ssh::ParametriConnessione& p,
                   const CallbackAccesso& callback) {
    const Catena catena = applica_config(ConfigSsh::dell_utente(), p);
    if (p.host == d.host && p.salti.empty()) return;
    std::string testo;
    if (p.salti.empty()) {
        testo = t("Connessione a {nome} ({host})…", {{"nome", d.host}, {"host", p.host}});
    } else {
        std::string salti;
        for (const auto& s : catena.salti) salti += (salti.empty() ? "" : ", ") + s.nome;
        testo = t("Connessione a {nome} ({host}) tramite {salti}…",
                  {{"nome", d.host}, {"host", p.host}, {"salti", salti}});
    }
    if (callback.stato) callback.stato(testo);
}

void chiudi_senza_errori(const std::shared_ptr<ssh::Connessione>& client) {
    if (!client) return;
    try {
        client->chiudi();
    } catch (...) {
    }
}

}  // namespace

void accedi(const DatiConnessione& d, const CallbackAccesso& callback) {
    std::shared_ptr<ssh::Connessione> client;
    try {
        ssh::ParametriConnessione p = parametri_di(d);
        applica_alias(d, p, callback);
        try {
            client = connetti_verificando(p, callback);
        } catch (const ssh::ErroreTappa& e) {
            if (e.salto)
                throw ssh::Errore(
                    t("salto {tappa}: {errore}", {{"tappa", e.tappa}, {"errore", e.what()}}));
            throw ssh::Errore(e.tappa + ": " + e.what());
        }
        client->imposta_timeout(std::chrono::seconds(30));
        std::shared_ptr<ssh::Sftp> sftp = client->apri_sftp();

        std::string locale = d.percorso_locale;
        std::error_code ec;
        if (!std::filesystem::is_directory(locale, ec)) locale = d.cartella_locale_predefinita;
        std::optional<std::string> sudo;
        if (d.usa_sudo) sudo = !d.sudo_password.empty() ? d.sudo_password : d.password;
        // Una password di sudo sbagliata costerebbe l'attesa di sudo a ogni comando e
        // farebbe ripiegare gli elenchi in silenzio: si prova subito, una volta.
        if (sudo)
            if (auto errore = callback.verifica_sudo(client, sftp, *sudo))
                throw ssh::Errore(*errore);
        callback.connesso(Connesso{client, sftp, d.percorso_remoto, locale, sudo, d.nome_profilo});
    } catch (const std::exception& e) {
        chiudi_senza_errori(client);
        std::string messaggio = e.what();
        if (messaggio.empty()) messaggio = t("errore imprevisto");
        callback.errore(messaggio);
    }
}

}  // namespace ormeggio
