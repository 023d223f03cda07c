// The actions behind "Encrypt" and "Decrypt".
#pragma once

class QWidget;

namespace filecrypt {

// Asks for the file to encrypt, then for the public key ("Select Public
// Key"); if FILE.enc exists, asks whether to replace it ("Replace File?").
void encrypt_file_gui(QWidget* root);

// Asks for the encrypted file, then for the private key ("Select Private
// Key"); if the decrypted file's name is taken, asks as above.
void decrypt_file_gui(QWidget* root);

}  // namespace filecrypt
