#pragma once
// Ciò che uno scaricamento sa del server prima di leggere un byte: per ogni voce
// tipo, dispositivo e inode, misura, modo, proprietario, gruppo, modifica e, per un
// collegamento, dove porta. Da find (con sudo se c'è), che non segue collegamenti;
// senza find, da SFTP (senza inode né destinazioni). I passi che leggono prendono
// solo la voce così vista: un'altra messa al suo posto dopo non si legge.
// Thread: quelli di lavoro.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/operazioni_server.h"
#include "remote/remoto.h"

namespace ormeggio {

struct VoceDaScaricare {
    // Relativo alla cartella elencata, o il percorso chiesto.
    std::string nome;
    Identita identita;
    unsigned modo = 0;  // bit dei permessi
    uint64_t misura = 0;
    // Proprietario e gruppo (numeri) e modifica in secondi: SFTP, che segue i
    // collegamenti e non dice gli inode, legge solo un file con questi.
    uint32_t uid = 0, gid = 0;
    int64_t modificato = 0;
    std::string destinazione;  // di un collegamento: dove porta (vuota se non nota)
};

// L'albero sotto `cartella` (lei esclusa), ogni cartella prima del suo contenuto;
// nomi relativi che restano sotto la cartella (gli altri sono saltati). Errore se
// find non va.
std::pair<std::vector<VoceDaScaricare>, TestoErrore> albero_da_scaricare(
    Remoto& r, const std::string& cartella);

// Le voci di questi percorsi, in pochi comandi: per ognuna la voce (nome: il
// percorso), assente se non c'è, o l'errore. Senza find, con SFTP.
struct Identificata {
    std::optional<VoceDaScaricare> voce;
    TestoErrore errore;
};
std::vector<Identificata> identifica(Remoto& r, const std::vector<std::string>& percorsi);

// Una voce da un elenco SFTP (la modifica del collegamento, non di ciò a cui porta).
VoceDaScaricare voce_da_sftp(const ssh::VoceSftp& v);

}  // namespace ormeggio
