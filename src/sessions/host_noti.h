#pragma once
// Chiavi degli host già visti, nel formato known_hosts di OpenSSH. Il nostro file
// (~/.config/approdo/known_hosts, 0600) si legge e si scrive; quello dell'utente
// (~/.ssh/known_hosts) si legge soltanto: una chiave che vi compare vale come nota.
//
// Righe riconosciute: "nomi tipo base64 [commento]", con nomi separati da virgole,
// "[host]:porta" per le porte diverse da 22, nomi cifrati "|1|sale|hmac", modelli
// con * e ? e negazioni "!modello", "@revoked" davanti a una chiave da rifiutare.
// Le righe @cert-authority (certificati), i commenti e le righe malformate si
// saltano. Il file globale /etc/ssh/ssh_known_hosts non si legge.
#include <string>
#include <string_view>
#include <vector>

#include "sessions/ssh/ssh.h"

namespace ormeggio {

// altro_tipo: l'host ha chiavi note, ma nessuna del tipo presentato (un server con
// più chiavi, o chi si finge lui senza la chiave nota): non è "cambiata".
enum class EsitoHost { sconosciuto, noto, cambiato, revocata, altro_tipo };

struct VerificaChiave {
    EsitoHost esito = EsitoHost::sconosciuto;
    // Per "cambiato" e "altro_tipo": la chiave registrata per quell'host e porta.
    std::string tipo_vecchio, impronta_vecchia;
    std::string impronta_nuova;
};

std::string FILE_HOST_NOTI();         // il nostro
std::string FILE_HOST_NOTI_UTENTE();  // ~/.ssh/known_hosts, mai scritto

// Il nome con cui l'host compare nel file: "host" per la porta 22, altrimenti
// "[host]:porta"; in minuscolo come in OpenSSH.
std::string nome_nel_file(const std::string& host, int porta);

// "SHA256:" e la base64 senza "=" finali dello SHA-256 del blob, come ssh-keygen -l.
std::string impronta_sha256(std::string_view blob);

// Nota: la stessa chiave (tipo e blob) compare per quell'host e porta in uno dei
// due file. Cambiata: non compare, ma l'host e porta vi hanno un'altra chiave
// dello stesso tipo. Altro tipo: vi hanno chiavi, ma solo di altri tipi.
// Sconosciuta: l'host e porta non ci sono. Revocata: una riga "@revoked" che vale
// per l'host ha proprio quella chiave.
VerificaChiave verifica_host(const ssh::ChiaveHost& chiave);

// I tipi delle chiavi (non revocate) note per host e porta della chiave (tipo e
// blob non contano), nell'ordine dei file: da chiedere per primi al server.
std::vector<std::string> tipi_noti(const ssh::ChiaveHost& chiave);

// Gli algoritmi di chiave dell'host da proporre: prima quelli dei tipi noti, poi
// gli altri che libssh sa verificare. Vuoto se nessun tipo noto è utilizzabile.
std::string algoritmi_chiave_host(const std::vector<std::string>& tipi_noti);
// Per ssh::ParametriConnessione::algoritmi_host.
std::string algoritmi_preferiti(const ssh::ChiaveHost& chiave);

// Sostituisce nel nostro file ogni riga di quell'host e porta con la chiave data.
// Errori di scrittura come std::system_error.
void ricorda_host(const ssh::ChiaveHost& chiave);

}  // namespace ormeggio
