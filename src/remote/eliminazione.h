#pragma once
// Eliminazione sul server: sempre attraverso l'agente (operazioni().elimina), con
// sudo se la sessione lo usa e senza con i diritti dell'utente SSH. Mai per
// percorso con il canale SFTP: il server risolverebbe i collegamenti che un altro
// account pianta lungo la strada. Da un thread di lavoro.
#include <string>
#include <vector>

#include "remote/remoto.h"

namespace ormeggio::eliminazione {

// Toglie ogni voce (una cartella con tutto il contenuto; un collegamento come
// collegamento) solo se è ancora quella elencata; una riga d'errore per voce non
// tolta ("percorso: motivo").
// lavoro, se dato: le voci tolte si contano, e un annullamento ferma il lavoro
// senza errori per ciò che non è stato raggiunto.
std::vector<std::string> elimina(Remoto& r, const std::vector<VoceScelta>& voci,
                                 Lavoro* lavoro = nullptr);

}  // namespace ormeggio::eliminazione
