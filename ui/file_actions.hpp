// The actions behind "Encrypt" and "Decrypt".
#pragma once

class QWidget;

namespace filecrypt {

// Asks for the file to encrypt, then for the public key ("Select Public Key").
void encrypt_file_gui(QWidget* root);

// Asks for the encrypted file, then for the private key ("Select Private Key").
void decrypt_file_gui(QWidget* root);

}  // namespace filecrypt
