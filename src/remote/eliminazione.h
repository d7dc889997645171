#pragma once
// Eliminazione sul server: prima con il canale SFTP (nessuna shell, nessun
// rischio che un nome venga espanso), e quando non basta con rm -rf attraverso
// l'esecutore (con sudo se la sessione lo usa). Da un thread di lavoro.
#include <string>
#include <vector>

#include "remote/remoto.h"

namespace ormeggio::eliminazione {

// Elimina il percorso con il canale, una cartella con tutto il contenuto; un
// collegamento (anche a una cartella) si toglie come collegamento. Errore
// (eccezione) al primo fallimento: ciò che è già eliminato resta eliminato.
void _elimina_uno_sftp(Remoto& r, const std::string& percorso, Lavoro* lavoro = nullptr);

// Il lavoro: per ogni percorso il canale, poi rm -rf; una riga d'errore per
// percorso quando falliscono entrambi.
// cartelle, se dato: il tipo di ogni voce come l'elenco la mostrava; con sudo si
// toglie solo una voce ancora di quel tipo.
// lavoro, se dato: le voci tolte si contano, e un annullamento ferma il lavoro
// senza errori per ciò che non è stato raggiunto.
std::vector<std::string> elimina(Remoto& r, const std::vector<std::string>& percorsi,
                                 const std::vector<bool>& cartelle = {}, Lavoro* lavoro = nullptr);

}  // namespace ormeggio::eliminazione
